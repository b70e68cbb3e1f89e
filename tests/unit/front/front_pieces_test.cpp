/*
 * Checks the small, network-free pieces used at the server's front: telling HTTP/1 from HTTP/2 by
 * the first bytes, listing models, recognizing JSON content types, parsing bind addresses and
 * shaping error responses. Each test calls its function directly with literal input and compares
 * the result, mostly from a table of accepted and rejected values. Model lists and error bodies
 * are compared as complete JSON text, so key order matters there. The tests share only constants
 * and a helper that builds upstreams, and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/routes.hpp"
#include "front/bind_address.hpp"
#include "front/detect.hpp"
#include "json/value.hpp"
#include "proxy/front_doors.hpp"

namespace velmoran::front {
namespace {

using app::build_models_list;
using proxy::error_response;
using proxy::is_json_content_type;

// The fixed 24 bytes with which an HTTP/2 client opens a connection.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Bytes can arrive in pieces of any size. As long as they match the preface but are incomplete,
// including when there are none yet, the answer has to be Undecided, so that the caller waits for
// more.
TEST(DetectProtocol, PrefaceDecidesAtEveryByteBoundary) {
  for (std::size_t n = 0; n < kPreface.size(); ++n) {
    EXPECT_EQ(detect_protocol(kPreface.substr(0, n)), Protocol::Undecided) << n;
  }
  EXPECT_EQ(detect_protocol(kPreface), Protocol::Http2);
  EXPECT_EQ(detect_protocol(std::string(kPreface) + "\x00\x00\x12\x04"), Protocol::Http2);
  // The first differing byte decides, wherever it is.
  for (std::size_t n = 0; n < kPreface.size(); ++n) {
    std::string bytes(kPreface.substr(0, n + 1));
    // The preface contains no `x`, so this byte differs at every position. The prefix before it
    // matches, which shows that one wrong byte settles the matter without waiting for all 24.
    bytes.back() = 'x';
    EXPECT_EQ(detect_protocol(bytes), Protocol::Http1) << n;
  }
  EXPECT_EQ(detect_protocol("GET / HTTP/1.1\r\n"), Protocol::Http1);
  // Shares `PRI ` with the preface and differs at the fifth byte, so checking the method alone
  // would misjudge it.
  EXPECT_EQ(detect_protocol("PRI / HTTP/1.1\r\n"), Protocol::Http1);
}

// The models list shows only names and models; the URL is a filler that does not appear in the
// expected output.
config::UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
  config::UpstreamConfig u;
  u.name = std::move(name);
  u.url = "https://example.invalid/v1";
  u.models = std::move(models);
  return u;
}

// Duplicates are dropped across the local model, other upstreams and a single upstream's own list,
// and the first owner is kept. In the last case B repeats `m1` twice and contributes nothing.
TEST(BuildModelsList, LocalModelFirstThenUpstreamsWithoutDuplicates) {
  struct Case {
    const char* name;
    std::vector<config::UpstreamConfig> upstreams;
    std::string expected;
  };
  const std::string m0 =
      R"({"created":1700000000,"id":"m0","object":"model","owned_by":"velmoran-local"})";
  const std::vector<Case> cases = {
      {"no upstreams", {}, R"({"data":[)" + m0 + R"(],"object":"list"})"},
      {"two upstreams",
       {upstream("A", {"m1", "m2"}), upstream("B", {"m3"})},
       R"({"data":[)" + m0 +
           R"(,{"created":1700000000,"id":"m1","object":"model","owned_by":"A"})"
           R"(,{"created":1700000000,"id":"m2","object":"model","owned_by":"A"})"
           R"(,{"created":1700000000,"id":"m3","object":"model","owned_by":"B"}],"object":"list"})"},
      {"local model listed by an upstream",
       {upstream("A", {"m0", "m1"})},
       R"({"data":[)" + m0 +
           R"(,{"created":1700000000,"id":"m1","object":"model","owned_by":"A"}],"object":"list"})"},
      {"same name under two upstreams: the first wins",
       {upstream("A", {"m1"}), upstream("B", {"m1", "m1"})},
       R"({"data":[)" + m0 +
           R"(,{"created":1700000000,"id":"m1","object":"model","owned_by":"A"}],"object":"list"})"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // The configured LLM model is the local one; it heads the list even when no upstream exists.
    cfg.llm.model = "m0";
    cfg.upstreams = c.upstreams;
    EXPECT_EQ(json::to_string(build_models_list(cfg)), c.expected) << c.name;
  }
}

// Case, surrounding blanks and parameters do not matter, and a `+json` suffix counts under
// `application/`. The word json elsewhere does not: `text/json` and a multipart boundary named
// json are both refused.
TEST(JsonContentType, AcceptsJsonMimeTypesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {" application/json ;charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"application/jsonx", false},
      {"text/json", false},
      {"application/", false},
      {"application/+json", false},  // a suffix needs a subtype before it
      {"json", false},
      {"", false},
      {"text/plain", false},
      {"multipart/form-data; boundary=json", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_json_content_type(value), ok) << value;
}

TEST(SocketAddress, LiteralAddressesOnly) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: rejected
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:65535", "[::]:65535"},
      {"255.255.255.255:1", "255.255.255.255:1"},
      {"localhost:8080", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:8o", nullptr},
      {"127.0.0.1:080080", nullptr},
      {"256.0.0.1:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"::1:9000", nullptr},
      {"[::1]", nullptr},
      {"[localhost]:80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto ep = parse_socket_address(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(ep.has_value()) << c.text;
    } else {
      ASSERT_TRUE(ep.has_value()) << c.text;
      // Formatting the parsed endpoint gives back the input text, which shows that address and
      // port were both read correctly, brackets included.
      EXPECT_EQ(format_endpoint(*ep), c.formatted);
    }
  }
}

// The error kind decides three things at once: the status 401, the code `UNAUTHORIZED` and the
// `Unauthorized: ` prefix that is put before the given message.
TEST(ErrorResponse, StatusAndJsonBodyOfTheKind) {
  const auto r = error_response(Error::unauthorized("Invalid or missing API key"));
  EXPECT_EQ(r.status, 401u);
  // Fatal, because the checks below index the first header.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "content-type");
  EXPECT_EQ(r.headers[0].second, "application/json");
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
}

}  // namespace
}  // namespace velmoran::front
