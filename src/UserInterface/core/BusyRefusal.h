#pragma once
// The refusal of a connection beyond a front end's limits. Only the listeners' own sources
// include this header: it brings in the socket types.
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace tavrix {

// Writes `answer` (a whole short HTTP answer) and ends the connection. What the client sent so
// far is read first, so the close does not turn into a reset that destroys the answer.
inline void refuseBusy(boost::asio::ip::tcp::socket& socket, std::string_view answer) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(boost::asio::buffer(answer.data(), answer.size()), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
    socket.close(ec);
}

}  // namespace tavrix
