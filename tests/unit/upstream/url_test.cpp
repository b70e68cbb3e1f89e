#include "upstream/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmoran::upstream {
namespace {

struct Parsed {
  bool https;
  std::string host;
  std::uint16_t port;
  std::string target;
  std::string userinfo = {};
  bool ip_literal = false;
};

struct Case {
  std::string text;
  std::string default_scheme;
  std::optional<Parsed> want;  // nullopt: `error`
  UrlError error = UrlError::Malformed;
};

TEST(ParseUrl, Table) {
  const std::vector<Case> cases = {
      // Default ports, explicit ports, missing path, query, fragment.
      {"http://example.com", "", Parsed{false, "example.com", 80, "/"}},
      {"https://example.com", "", Parsed{true, "example.com", 443, "/"}},
      {"http://example.com:8080/v1/chat", "", Parsed{false, "example.com", 8080, "/v1/chat"}},
      {"https://example.com:80/", "", Parsed{true, "example.com", 80, "/"}},
      {"http://example.com:/x", "", Parsed{false, "example.com", 80, "/x"}},
      {"http://example.com?a=1", "", Parsed{false, "example.com", 80, "/?a=1"}},
      {"http://example.com/p?a=1#frag", "", Parsed{false, "example.com", 80, "/p?a=1"}},
      {"http://example.com#frag?not-a-query", "", Parsed{false, "example.com", 80, "/"}},
      {"http://example.com/a/../b//c", "", Parsed{false, "example.com", 80, "/a/../b//c"}},
      // Scheme and host are case-insensitive and come out lower case; the path keeps its case.
      {"HTTPS://API.Example.COM/V1", "", Parsed{true, "api.example.com", 443, "/V1"}},
      {"Http://h", "", Parsed{false, "h", 80, "/"}},
      // IP literals; IPv6 in brackets, kept without them.
      {"http://127.0.0.1:11434/api", "", Parsed{false, "127.0.0.1", 11434, "/api", "", true}},
      {"http://[::1]:8080/x", "", Parsed{false, "::1", 8080, "/x", "", true}},
      {"https://[2001:DB8::1]", "", Parsed{true, "2001:db8::1", 443, "/", "", true}},
      {"http://[::ffff:10.0.0.1]/", "", Parsed{false, "::ffff:10.0.0.1", 80, "/", "", true}},
      {"http://1.2.3/", "", Parsed{false, "1.2.3", 80, "/", "", false}},
      {"http://[::1", "", std::nullopt},
      {"http://[::1]x/", "", std::nullopt},
      {"http://[127.0.0.1]/", "", std::nullopt},
      {"http://[example.com]/", "", std::nullopt},
      {"http://[fe80::1%25eth0]/", "", std::nullopt},
      {"http://::1/", "", std::nullopt},
      // User information, as written; the last '@' ends it.
      {"http://user:p%40ss@proxy:3128", "", Parsed{false, "proxy", 3128, "/", "user:p%40ss"}},
      {"http://user:p@ss@proxy", "", Parsed{false, "proxy", 80, "/", "user:p@ss"}},
      {"http://@proxy", "", Parsed{false, "proxy", 80, "/"}},
      {"http://user@[::1]:1/", "", Parsed{false, "::1", 1, "/", "user", true}},
      {"http://user@/x", "", std::nullopt},
      {"http://a\\@b/", "", std::nullopt},
      // Ports.
      {"http://h:65535", "", Parsed{false, "h", 65535, "/"}},
      {"http://h:0080", "", Parsed{false, "h", 80, "/"}},
      {"http://h:0", "", std::nullopt},
      {"http://h:65536", "", std::nullopt},
      {"http://h:99999999999999999999", "", std::nullopt},
      {"http://h:-1", "", std::nullopt},
      {"http://h:+80", "", std::nullopt},
      {"http://h:8o", "", std::nullopt},
      {"http://h:80:81", "", std::nullopt},
      {"http://[::1]:x", "", std::nullopt},
      // Hosts.
      {"http://", "", std::nullopt},
      {"http:///path", "", std::nullopt},
      {"http://:8080", "", std::nullopt},
      {"http://under_score.local", "", Parsed{false, "under_score.local", 80, "/"}},
      {"http://ex%41mple.com/", "", std::nullopt},
      {"http://ex\"ample.com/", "", std::nullopt},
      {"http://b\xc3\xbc"
       "cher.de/",
       "", std::nullopt},
      // Blanks and control bytes would end up in the request line or a header.
      {"", "", std::nullopt},
      {"http://h/a b", "", std::nullopt},
      {"http://h/a\tb", "", std::nullopt},
      {"http://h/\r\nX-Injected: 1", "", std::nullopt},
      {std::string("http://h/\0x", 11), "", std::nullopt},
      {"http://h/\x7f", "", std::nullopt},
      {" http://h/", "", std::nullopt},
      // Schemes: only http and https; none without a default.
      {"ftp://h/", "", std::nullopt, UrlError::Unsupported},
      {"socks5://h:1080", "http", std::nullopt, UrlError::Unsupported},
      {"ws://h/", "", std::nullopt, UrlError::Unsupported},
      {"example.com", "", std::nullopt},
      {"://h", "http", std::nullopt},
      {"1http://h", "http", std::nullopt},
      {"h_t://h", "http", std::nullopt},
      {"http:/h", "", std::nullopt},
      // A default scheme, as proxy variables may leave it out.
      {"proxy:3128", "http", Parsed{false, "proxy", 3128, "/"}},
      {"user:pw@proxy", "http", Parsed{false, "proxy", 80, "/", "user:pw"}},
      {"[::1]:3128", "http", Parsed{false, "::1", 3128, "/", "", true}},
      {"https://proxy", "http", Parsed{true, "proxy", 443, "/"}},
      // A "://" in the path or query is not a scheme.
      {"proxy/?next=ftp://x", "http", Parsed{false, "proxy", 80, "/?next=ftp://x"}},
      {"http://h/?next=ftp://x", "", Parsed{false, "h", 80, "/?next=ftp://x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("parse_url(\"" + c.text + "\", \"" + c.default_scheme + "\")");
    const auto got = parse_url(c.text, c.default_scheme);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << "host " << got->host << " target " << got->target;
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << "error " << static_cast<int>(got.error());
    EXPECT_EQ(got->https, c.want->https);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->target, c.want->target);
    EXPECT_EQ(got->userinfo, c.want->userinfo);
    EXPECT_EQ(got->ip_literal, c.want->ip_literal);
  }
}

TEST(ParseUrl, OriginAndHostField) {
  struct Want {
    std::string text, origin, host_field;
  };
  const std::vector<Want> cases = {
      {"http://example.com/", "example.com:80", "example.com"},
      {"http://example.com:8080/", "example.com:8080", "example.com:8080"},
      {"https://example.com:443/", "example.com:443", "example.com"},
      {"https://example.com:80/", "example.com:80", "example.com:80"},
      {"http://[::1]/", "[::1]:80", "[::1]"},
      {"https://[::1]:8443/", "[::1]:8443", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->host_field(), c.host_field);
  }
}

TEST(IsIpLiteral, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"::1", true},
      {"2001:db8::1", true}, {"::ffff:1.2.3.4", true},
      {"[::1]", false},      {"example.com", false},
      {"1.2.3", false},      {"256.0.0.1", false},
      {"", false},           {std::string(70, '1'), false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_ip_literal(host), want) << host;
}

}  // namespace
}  // namespace velmoran::upstream
