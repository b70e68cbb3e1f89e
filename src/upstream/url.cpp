#include "upstream/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "util/ascii.hpp"

namespace velmoran::upstream {

bool is_ip_literal(std::string_view host) noexcept {
  if (host.empty() || host.size() >= 64) return false;
  char text[64];
  std::copy(host.begin(), host.end(), text);
  text[host.size()] = '\0';
  unsigned char addr[16];
  return ::inet_pton(AF_INET, text, addr) == 1 || ::inet_pton(AF_INET6, text, addr) == 1;
}

namespace {

constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) noexcept {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A name DNS can look up: letters, digits, '-', '.' and '_'. Anything else (a backslash, a quote,
// '%', non-ASCII) would reach the Host field and the resolver as written.
bool is_reg_name(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::string Url::origin() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string Url::host_field() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port()) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

Result<Url, UrlError> parse_url(std::string_view text, std::string_view default_scheme) {
  // Blanks and control bytes anywhere would end up in the request line.
  if (text.empty() || std::any_of(text.begin(), text.end(),
                                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return unexpected(UrlError::Malformed);
  }
  Url url;
  std::string_view scheme = default_scheme;
  // A "://" after the first '/', '?' or '#' belongs to the path or query ("host/?next=http://x"),
  // not to a scheme.
  const auto sep = text.find("://");
  if (sep != std::string_view::npos &&
      text.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    scheme = text.substr(0, sep);
    if (!is_scheme(scheme)) return unexpected(UrlError::Malformed);
    text.remove_prefix(sep + 3);
  } else if (default_scheme.empty()) {
    return unexpected(UrlError::Malformed);
  }
  if (iequals_ascii(scheme, "https")) {
    url.https = true;
  } else if (!iequals_ascii(scheme, "http")) {
    return unexpected(UrlError::Unsupported);
  }

  const auto authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  // Browsers read a backslash as "/" in http(s) URLs: "http://a\@b" names host a there, b here.
  if (authority.find('\\') != std::string_view::npos) return unexpected(UrlError::Malformed);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(UrlError::Malformed);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(UrlError::Malformed);
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos || !is_ip_literal(host)) {
      return unexpected(UrlError::Malformed);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!is_reg_name(host)) return unexpected(UrlError::Malformed);
  }
  if (host.empty()) return unexpected(UrlError::Malformed);
  url.host.resize(host.size());
  std::transform(host.begin(), host.end(), url.host.begin(), ascii_lower);
  url.ip_literal = is_ip_literal(url.host);

  url.port = url.default_port();
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return unexpected(UrlError::Malformed);
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) {
    url.target = "/";
  } else if (rest.front() == '?') {
    url.target = "/" + std::string(rest);
  } else {
    url.target = std::string(rest);
  }
  return url;
}

}  // namespace velmoran::upstream
