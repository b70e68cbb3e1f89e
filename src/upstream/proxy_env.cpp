/*
 * Turns the proxy variables of an environment into a `ProxySettings` and then answers, per
 * outbound call, which proxy to take. `from` picks one variable for each scheme, and `read_proxy`
 * turns its text into a `Proxy` or into a warning, in which case that scheme goes direct. The
 * no_proxy list is cut into entries there but kept as text; `proxy_for` reads them against each
 * target, as address ranges for an IP literal and as name suffixes otherwise. After `from`
 * returns, nothing here changes the settings, so `proxy_for` only reads them.
 */
#include "upstream/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "util/ascii.hpp"
#include "util/debug_quote.hpp"
#include "util/redact_url.hpp"

namespace velmoran::upstream {

namespace {

using Getenv = std::function<const char*(const char*)>;

// curl's default proxy port, taken when the proxy URL names none (not the scheme's 80).
constexpr std::uint16_t kDefaultProxyPort = 1080;

// Owns no text: `name` points at a literal from the caller's list and `value` views what `getenv`
// answered, so a Setting must be used up before the environment changes.
struct Setting {
  const char* name;
  std::string_view value;
};

// The first of `names` that is set; a variable set to "" counts as unset, as curl_getenv has it.
std::optional<Setting> first_set(const Getenv& getenv, std::initializer_list<const char*> names) {
  // The order of the list is the precedence: the search stops at the first non-empty value, usable
  // or not.
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return Setting{name, value};
  }
  return std::nullopt;
}

// Where the authority starts: past "scheme://" when the text has one (the same rule as parse_url).
std::size_t authority_start(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos ||
      text.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return 0;
  }
  return sep + 3;
}

// The proxy value as a warning may show it: no credentials, no raw control bytes. redact_url ends
// the authority at the first '/', '?' or '#', so a password holding one unencoded would still show;
// everything up to the last '@' is masked then.
std::string shown(std::string_view value) {
  std::string out = redact_url(value);
  const std::size_t start = authority_start(out);
  if (const auto at = out.rfind('@'); at != std::string::npos && at >= start &&
                                      std::string_view(out).substr(start, at - start) != "***") {
    out = out.substr(0, start) + "***" + out.substr(at);
  }
  // Quoting comes last, as the offsets above count in the unquoted text.
  return debug_quote(out);
}

// Whether the proxy value writes a port: "proxy:" and "proxy" both take curl's default.
bool writes_port(std::string_view text) {
  text.remove_prefix(authority_start(text));
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  // User information goes first, or the colon in "u:p@proxy" would pass for the one before a port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // The colons inside an IPv6 literal are no port separators: "[::1]:3128" leaves ":3128", which
  // writes a port, and "[::1]" leaves nothing, which does not.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
  }
  const auto colon = authority.rfind(':');
  return colon != std::string_view::npos && colon + 1 < authority.size();
}

// The value of one hex digit in either case, or -1 for another character, which tells
// `percent_decode` to keep the '%' as written.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a '%' not followed by two hex digits stays as written, as curl leaves it. A
// decoded NUL is refused (curl's REJECT_ZERO): nullopt.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the text: in "a%4" the '%' is copied as it is, while "%41" gives
    // "A" and skips the two digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Standard base64 with padding: each three bytes become four characters, so the reserved size is
// exact. "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: a byte of 0x80 or more in a signed char would spread its
    // sign bits over the whole word and index outside the alphabet.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = in.size() - i; left > 0) {
    // One or two bytes are left over; the missing low bits stay zero and '=' fills the group up to
    // four characters.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_socks_scheme(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = text.substr(0, sep);
  for (const std::string_view socks : {"socks4", "socks4a", "socks5", "socks5h"}) {
    if (iequals_ascii(scheme, socks)) return true;
  }
  return false;
}

// The proxy a variable names, or nullopt with a warning when it cannot be used.
std::optional<Proxy> read_proxy(const Setting& setting, std::vector<std::string>& warnings) {
  const std::string_view value = trim_ascii(setting.value);
  const std::string lead = std::string("proxy in ") + setting.name;
  const std::string what = " (" + shown(value) + ")";
  // Tested before `parse_url`, so that a SOCKS proxy gets a warning of its own.
  if (is_socks_scheme(value)) {
    warnings.push_back(lead + " is a SOCKS proxy" + what +
                       ": SOCKS proxies are not supported; calls go direct");
    return std::nullopt;
  }
  auto url = parse_url(value, "http");
  if (!url) {
    warnings.push_back(lead +
                       (url.error() == UrlError::Unsupported ? " has an unsupported scheme"
                                                             : " does not parse as a URL") +
                       what + ": calls go direct");
    return std::nullopt;
  }
  if (url->https) {
    warnings.push_back(lead + " is an HTTPS proxy" + what +
                       ": TLS to a proxy is not supported; calls go direct");
    return std::nullopt;
  }
  Proxy proxy{std::move(url.value()), {}};
  // The question is put to the text, because the parsed port does not tell a written one from a
  // default filled in for the scheme.
  if (!writes_port(value)) proxy.url.port = kDefaultProxyPort;
  proxy.url.target = "/";
  if (!proxy.url.userinfo.empty()) {
    const std::string_view userinfo = proxy.url.userinfo;
    // The first colon splits, before decoding, so a password may hold further colons and an
    // encoded "%3A" in the user name does not split it. With no colon the password is empty:
    // "user" is sent as "user:", which encodes to "dXNlcjo=".
    const auto colon = userinfo.find(':');
    const auto user = percent_decode(userinfo.substr(0, colon));
    const auto password = percent_decode(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) {
      warnings.push_back(lead + " has a NUL byte in its user information" + what +
                         ": calls go direct");
      return std::nullopt;
    }
    proxy.authorization = "Basic " + base64(*user + ":" + *password);
  }
  return proxy;
}

// An address with a prefix length, from "10.0.0.0/8", "::1", "[::1]" or "[fe80::]/10".
struct Network {
  int family = 0;
  // In network byte order; an IPv4 address fills the first four and leaves the rest zero.
  std::array<unsigned char, 16> bytes{};
  // How many leading bits count in a comparison; 32 or 128 for an address without a prefix.
  unsigned bits = 0;
};

std::optional<Network> parse_address(std::string_view text, int family) {
  char buf[INET6_ADDRSTRLEN + 1];
  // `inet_pton` needs a terminated string, so the text is copied, and this check keeps one byte of
  // the buffer for the NUL.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = '\0';
  Network net;
  if (::inet_pton(family, buf, net.bytes.data()) != 1) return std::nullopt;
  net.family = family;
  net.bits = family == AF_INET ? 32 : 128;
  return net;
}

std::optional<Network> parse_network(std::string_view entry) {
  std::string_view address = entry;
  std::string_view prefix;
  bool has_prefix = false;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = address.substr(close + 1);
    address = address.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != '/') return std::nullopt;  // "[::1]:8080": a port never matches
      prefix = after.substr(1);
      has_prefix = true;
    }
    if (address.find('/') != std::string_view::npos) {  // "[fe80::/10]"
      if (has_prefix) return std::nullopt;
      prefix = address.substr(address.find('/') + 1);
      address = address.substr(0, address.find('/'));
      has_prefix = true;
    }
  } else if (const auto slash = address.find('/'); slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
    has_prefix = true;
  }
  // A colon can only be IPv6. Host names fail in `inet_pton`, so an entry such as "example.com"
  // gives nullopt here.
  auto net =
      parse_address(address, address.find(':') != std::string_view::npos ? AF_INET6 : AF_INET);
  if (!net) return std::nullopt;
  if (has_prefix) {
    // At most three digits and nothing else: `atoi` can then neither overflow nor accept a sign or
    // blanks.
    if (prefix.empty() || prefix.size() > 3 ||
        !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned bits = static_cast<unsigned>(std::atoi(std::string(prefix).c_str()));
    // The bound depends on the family: "/33" is refused for IPv4 and taken for IPv6. "/0" covers
    // the whole family.
    if (bits > net->bits) return std::nullopt;
    net->bits = bits;
  }
  return net;
}

bool in_network(const Network& address, const Network& net) {
  if (address.family != net.family) return false;
  const unsigned whole = net.bits / 8;
  if (std::memcmp(address.bytes.data(), net.bytes.data(), whole) != 0) return false;
  if (const unsigned rest = net.bits % 8; rest != 0) {
    // For "fe80::/10", `whole` is 1, `rest` 2 and the mask 0xc0: febf:: is inside, fec0:: is not.
    // A non-zero `rest` means `whole` is below 16, so the index stays in range.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((address.bytes[whole] ^ net.bytes[whole]) & mask) return false;
  }
  return true;
}

std::string_view without_trailing_dot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

ProxySettings ProxySettings::from(const Getenv& getenv) {
  ProxySettings settings;
  const auto http = first_set(getenv, {"http_proxy", "all_proxy", "ALL_PROXY"});
  const auto https = first_set(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (http) settings.http_ = read_proxy(*http, settings.warnings_);
  if (https) {
    // One variable read for both schemes gives one warning, not two.
    settings.https_ = http && std::strcmp(http->name, https->name) == 0
                          ? settings.http_
                          : read_proxy(*https, settings.warnings_);
  }
  if (!first_set(getenv, {"http_proxy"}) && first_set(getenv, {"HTTP_PROXY"})) {
    settings.warnings_.push_back(
        "HTTP_PROXY is ignored: as in curl, only the lower-case http_proxy names a proxy for "
        "http:// calls (a CGI program's HTTP_PROXY can come from a request header)");
  }

  if (const auto no_proxy = first_set(getenv, {"no_proxy", "NO_PROXY"})) {
    const std::string_view list = trim_ascii(no_proxy->value);
    if (list == "*") {
      settings.no_proxy_all_ = true;
    } else {
      // Commas separate entries; blanks too, as curl 7.86 to 8.8 took them.
      std::size_t pos = 0;
      while (pos < list.size()) {
        const auto end = std::min(list.find_first_of(", \t\r\n", pos), list.size());
        std::string_view entry = list.substr(pos, end - pos);
        pos = end + 1;
        // The trailing dot goes first, so a lone "." ends up empty and is dropped, as are the
        // empty entries between adjacent separators.
        entry = without_trailing_dot(entry);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (!entry.empty()) settings.no_proxy_.emplace_back(entry);
      }
    }
  }
  return settings;
}

ProxySettings ProxySettings::from_environment() {
  return from([](const char* name) -> const char* { return std::getenv(name); });
}

std::optional<Proxy> ProxySettings::proxy_for(const Url& target) const {
  const std::optional<Proxy>& proxy = target.https ? https_ : http_;
  if (!proxy || no_proxy_all_) return std::nullopt;
  if (target.ip_literal) {
    // Addresses match by value and by range, never as text: "10.0.0.0/8", "::1", "[fe80::]/10".
    const auto address = parse_network(target.host);
    if (!address) return proxy;
    for (const auto& entry : no_proxy_) {
      const auto net = parse_network(entry);
      if (net && in_network(*address, *net)) return std::nullopt;
    }
    return proxy;
  }
  // A name matches itself and the names under it: "example.com" takes a.example.com, not
  // notexample.com. An entry with a port ("host:8080") matches nothing, as in curl.
  const std::string_view host = without_trailing_dot(target.host);
  for (const std::string_view entry : no_proxy_) {
    // Keeps the unsigned subtractions below from wrapping.
    if (entry.size() > host.size()) continue;
    if (!iequals_ascii(host.substr(host.size() - entry.size()), entry)) continue;
    // For the entry "example.com", "a.example.com" has '.' at index 1 and matches;
    // "notexample.com" has 't' at index 2 and does not. Equal sizes are tested first, as there is
    // no byte before the suffix then.
    if (entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.') {
      return std::nullopt;
    }
  }
  return proxy;
}

}  // namespace velmoran::upstream
