#pragma once
// Hand-over of an HTTP connection to the websocket layer (http/websocket.cpp).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>

#include "http/http.h"

namespace kestrova {

// Completes the handshake for `request` (answering 101 with the accept key and
// no subprotocol) and calls `on_open` with the open socket; a failed handshake
// ends without a trace.
void accept_websocket(boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::empty_body> request,
                      std::function<void(std::shared_ptr<http::WebSocket>)> on_open);

}  // namespace kestrova
