#pragma once
// Included only by the web interface's sources: one asynchronous Beast operation run to its end
// on the calling thread's own I/O context, with a time-out. A relayed request runs on a
// blocking task of its own, away from the web interface's loops, so waiting there holds up
// nothing else.
#include <boost/asio/io_context.hpp>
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

}  // namespace tavrix
