/*
 * Converts between literal IP address and port text and an Asio endpoint. A leading bracket
 * selects the IPv6 branch, which leaves the address itself to Asio; other text goes to the strict
 * dotted-quad parser here. Both branches share the port parser, and a malformed piece makes the
 * whole result nullopt.
 */
#include "front/bind_address.hpp"

#include <fmt/format.h>

namespace velmoran::front {
namespace {

namespace asio = boost::asio;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<unsigned short> parse_port(std::string_view s) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check:
  // 70000 is computed and then refused. Leading zeros pass, so 00080 is port 80.
  if (!all_digits(s) || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

// Four decimal octets, no leading zeros, nothing else.
std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    // The fourth part takes all that is left, so in 1.2.3.4.5 it is "4.5" and fails the digit
    // check.
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    unsigned v = 0;
    for (char c : part) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    // Without '%' in this set, a scoped address such as fe80::1%eth0 is refused before Asio parses
    // it.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::nullopt;
    }
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v6(host, ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, *port);
  }
  // Splitting at the last colon leaves "::1" as the host of "::1:80", which parse_v4 refuses: IPv6
  // needs brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = parse_v4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*addr, *port);
}

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace velmoran::front
