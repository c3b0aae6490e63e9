#pragma once
// Included only by the web interface's sources: one asynchronous Beast operation run to its end
// on the calling thread's own I/O context, with a time-out. Each browser connection and each
// relayed request has a thread of its own, so waiting there holds up nothing else.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <chrono>

namespace tavrix {

template <class Start>
boost::beast::error_code awaitIo(boost::asio::io_context& ioc, boost::beast::tcp_stream& lowest,
                                 std::chrono::milliseconds timeout, Start start) {
    boost::beast::error_code result = boost::asio::error::would_block;
    lowest.expires_after(timeout);
    start([&result](boost::beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

// Like awaitIo, but reaching `deadline` ends the operation without closing the connection, so
// an answer (408) can still go out; the result is then beast::error::timeout.
template <class Start>
boost::beast::error_code awaitIoUntil(boost::asio::io_context& ioc, boost::beast::tcp_stream& lowest,
                                      std::chrono::steady_clock::time_point deadline, Start start) {
    boost::beast::error_code result = boost::asio::error::would_block;
    bool late = false;
    lowest.expires_never();
    boost::asio::steady_timer timer(ioc, deadline);
    timer.async_wait([&](boost::beast::error_code ec) {
        if (ec) return;
        late = true;
        boost::beast::error_code ignored;
        lowest.socket().cancel(ignored);
    });
    start([&](boost::beast::error_code ec, auto&&...) {
        result = ec;
        timer.cancel();
    });
    ioc.restart();
    ioc.run();
    if (late && result) return boost::beast::error::timeout;
    return result;
}

}  // namespace tavrix
