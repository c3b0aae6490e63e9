#pragma once
// A request as a front end's handler sees it, without a connection: the test sets the request
// (parsed from its raw head and body, as the connection core would) and reads what the handler
// answered. Steps the handler hands to the loop or to a blocking task run at once, in turn.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "UserInterface/core/HostCheck.h"
#include "UserInterface/core/HttpConnectionCore.h"

namespace tavrix::test {

class FakeHttpExchange : public HttpExchange {
public:
    // `raw`: a request's head and what there is of its body (a head alone for the handler's
    // verdict on it).
    explicit FakeHttpExchange(std::string_view raw, std::string peer = "127.0.0.1", bool tls = false)
        : peer_(std::move(peer)), tls_(tls) {
        boost::beast::http::request_parser<boost::beast::http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!ec && used < raw.size() && !parser.is_done())
            used += parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
        if (ec == boost::beast::http::error::need_more) ec = {};
        EXPECT_FALSE(ec) << "the test's request does not parse: " << ec.message();
        EXPECT_TRUE(parser.is_header_done()) << "the test's request has no whole head";
        if (const auto length = parser.content_length()) length_ = *length;
        request_ = parser.release();
    }

    // What the handler ended the request with.
    enum class End { NONE, REPLY, REFUSE, FINISH, ABORT, NEXT };
    End end = End::NONE;
    std::string written;  // every answer's bytes, in order
    bool keepAlive = false;

    HttpRequestMessage& request() override { return request_; }
    const std::string& peer() const override { return peer_; }
    bool tls() const override { return tls_; }
    bool lastRequest() const override { return false; }
    std::optional<std::uint64_t> contentLength() const override { return length_; }

    void reply(std::string head, std::string body, bool keep) override {
        written += head + body;
        keepAlive = keep;
        end = End::REPLY;
    }
    void refuse(std::string answer) override {
        written += answer;
        end = End::REFUSE;
    }
    void finish() override { end = End::FINISH; }
    void abort() override { end = End::ABORT; }
    void next() override { end = End::NEXT; }
    // Steps run at once: a blocking task's on this thread too, which is then not the loop.
    bool onItsLoop() const override { return onLoop_; }
    void onLoop(std::function<void(HttpExchange&)> step) override {
        const bool was = std::exchange(onLoop_, true);
        step(*this);
        onLoop_ = was;
    }
    void runBlocking(std::function<void()> task) override {
        const bool was = std::exchange(onLoop_, false);
        task();
        onLoop_ = was;
    }
    void writeFromTask(std::string_view bytes) override { written.append(bytes); }

private:
    HttpRequestMessage request_;
    std::string peer_;
    bool tls_;
    std::optional<std::uint64_t> length_;
    bool onLoop_ = true;
};

// What a handler makes of a request from its head to its end, as the core would drive it: its
// verdict on the head, then (for a body to read) its answer to the whole request. The bytes
// answered, or the verdict's answer.
inline std::string handled(HttpHandler& handler, const std::shared_ptr<FakeHttpExchange>& exchange) {
    // The core's Origin check, where the handler asks for it.
    const auto checked = handler.originChecked(exchange->request());
    if (checked && !originAllowed(headerOf(exchange->request(), boost::beast::http::field::origin))) return checked->answer;
    HeadVerdict verdict = handler.onHead(*exchange);
    if (verdict.kind != HeadVerdict::READ_BODY) return verdict.answer;
    handler.onRequest(exchange);
    return exchange->written;
}

}  // namespace tavrix::test
