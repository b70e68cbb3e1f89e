// The streaming path run whole: the assembled service in-process against a scripted upstream.
#include "proxy/streaming.hpp"

#include <gtest/gtest.h>

#include <string>

#include "front/test_support.hpp"
#include "upstream/test_server.hpp"

namespace velmoran::proxy {
namespace {

using config::Api;
using front::test::Client;
using front::test::RunningServer;
using front::test::test_config;
namespace up = upstream::testing;

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An upstream error status to a stream request reaches a chat client as a chat error body, from an
// upstream of another API as well, and when the remote side answers for a local model that is
// down. Translated as if it were a stream, it became an error event that lost the upstream's
// message and type.
TEST(ServeStream, AnUpstreamErrorOfAnotherApiReachesAChatClientInTheChatShape) {
  struct Case {
    const char* name;
    Api api;
    std::string error_body;
  };
  const Case cases[] = {
      {"Messages", Api::Messages,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
      {"Responses", Api::Responses,
       R"({"error":{"message":"slow down","type":"rate_limit_error","param":null,"code":null}})"},
  };
  // Remote by the routing, and a shell question routed to the unreachable local model.
  const char* questions[] = {"design a plugin system", "list the files in src"};
  for (const auto& c : cases) {
    for (const char* question : questions) {
      up::TestServer upstream([&](up::Conn& conn) {
        while (conn.read_request()) {
          conn.write(up::response("429 Too Many Requests", c.error_body,
                                  "content-type: application/json\r\n"));
        }
      });
      auto cfg = test_config();
      cfg.server.upstream_url = upstream.url("/v1");
      cfg.server.upstream_api = c.api;
      RunningServer server({}, std::move(cfg));
      Client client(server.port());
      client.send(post("/v1/chat/completions",
                       std::string(R"({"model":"m","stream":true,"messages":[{"role":"user",)") +
                           R"("content":")" + question + R"("}]})"));
      const auto r = client.read_response();
      const std::string what = std::string(c.name) + ", " + question;
      EXPECT_EQ(r.status, 429) << what;
      ASSERT_NE(r.header("content-type"), nullptr) << what;
      EXPECT_EQ(*r.header("content-type"), "application/json") << what;
      EXPECT_EQ(r.body, R"({"error":{"message":"slow down","type":"rate_limit_error","param":null,)"
                        R"("code":null}})")
          << what;
    }
  }
}

}  // namespace
}  // namespace velmoran::proxy
