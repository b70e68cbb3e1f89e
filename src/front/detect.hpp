// Per-connection protocol choice: the HTTP/2 client preface (prior knowledge) or HTTP/1.1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "front/limits.hpp"

namespace velmoran::front {

class Router;

enum class Protocol { Undecided, Http1, Http2 };

// Decides as soon as the bytes so far differ from the preface, or all of it has arrived.
Protocol detect_protocol(std::string_view first_bytes);

// Serves one accepted connection to its end with the protocol its first bytes ask for.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              limits::Connection conn_limits);

}  // namespace velmoran::front
