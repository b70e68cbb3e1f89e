// An outbound URL taken apart: scheme, host, port and request target. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmoran::upstream {

struct Url {
  bool https = false;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target = "/";  // path and query; the fragment is never sent
  std::string userinfo;      // "user:password" as written (percent-encoded), empty when absent
  bool ip_literal = false;   // host is an IPv4 or IPv6 address

  // "host:port", the key of a connection pool and of a TLS session.
  std::string origin() const;
  // The Host field: the port only when it is not the scheme's own, an IPv6 literal in brackets.
  std::string host_field() const;
  std::uint16_t default_port() const noexcept { return https ? 443 : 80; }
};

enum class UrlError {
  Malformed,    // not a URL that can be sent
  Unsupported,  // a scheme other than http and https
};

// `default_scheme`: taken when the text has no "scheme://" (proxy variables may leave it out);
// empty means a scheme is required.
Result<Url, UrlError> parse_url(std::string_view text, std::string_view default_scheme = {});

// Whether `host` is an IPv4 or IPv6 address literal (IPv6 without brackets).
bool is_ip_literal(std::string_view host) noexcept;

}  // namespace velmoran::upstream
