#pragma once
// A connection that the connection core hands over after its head asked for another protocol
// (the WebSocket opening handshake): its stream, plain or TLS, on the loop it was served on, its
// request and its place among the front end's caps. Only the sources that take one include it.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>
#include <variant>

#include "UserInterface/core/ConnectionLimiter.h"
#include "UserInterface/core/HttpConnectionCore.h"

namespace tavrix {

struct HttpUpgrade {
    std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>> stream;
    HttpRequestMessage request;
    std::string peer;
    std::shared_ptr<ConnectionLimiter::Slot> slot;
};

}  // namespace tavrix
