// The listening address: a literal socket address, no name resolution.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::front {

// "a.b.c.d:port" or "[v6]:port"; the port is 0..65535 in decimal digits.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// 127.0.0.1:8080, [::1]:9000.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace velmoran::front
