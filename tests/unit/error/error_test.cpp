#include "error/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace velmoran {
namespace {

Error make(ErrorKind kind, std::string payload) {
  switch (kind) {
    case ErrorKind::Config:
      return Error::config(config::ConfigError::validation(payload));
    case ErrorKind::Http:
      return Error::http(payload);
    case ErrorKind::Json:
      return Error::json(payload);
    case ErrorKind::Io:
      return Error::io_other(payload);
    default:
      return Error::text(kind, payload);
  }
}

TEST(Error, EveryKindHasItsStatusCodeAndText) {
  struct Case {
    ErrorKind kind;
    std::string_view name;
    unsigned status;
    std::string_view code;
    std::string display;
  };
  const Case cases[] = {
      {ErrorKind::Config, "Config", 500, "CONFIG_ERROR",
       "Configuration error: Invalid configuration: boom"},
      {ErrorKind::Http, "Http", 502, "HTTP_ERROR", "HTTP request error: boom"},
      {ErrorKind::Json, "Json", 400, "JSON_ERROR", "JSON error: boom"},
      {ErrorKind::Llm, "Llm", 502, "LLM_ERROR", "LLM inference error: boom"},
      {ErrorKind::Intent, "Intent", 500, "INTENT_ERROR", "Intent classification error: boom"},
      {ErrorKind::Image, "Image", 422, "IMAGE_ERROR", "Image processing error: boom"},
      {ErrorKind::Io, "Io", 500, "IO_ERROR", "IO error: boom"},
      {ErrorKind::Timeout, "Timeout", 504, "TIMEOUT_ERROR", "Timeout error: boom"},
      {ErrorKind::InvalidRequest, "InvalidRequest", 400, "INVALID_REQUEST",
       "Invalid request: boom"},
      {ErrorKind::Upstream, "Upstream", 502, "UPSTREAM_ERROR", "Upstream error: boom"},
      {ErrorKind::Unauthorized, "Unauthorized", 401, "UNAUTHORIZED", "Unauthorized: boom"},
      {ErrorKind::Routing, "Routing", 500, "ROUTING_ERROR", "Routing error: boom"},
      {ErrorKind::ToolExecution, "ToolExecution", 500, "TOOL_EXECUTION_ERROR",
       "Tool execution error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = make(c.kind, "boom");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.body(), R"({"error":{"code":")" + std::string(c.code) + R"(","message":")" +
                            c.display + R"("}})");
  }
}

TEST(Error, UnauthorizedBody) {
  const Error e = Error::unauthorized("Invalid or missing API key");
  EXPECT_EQ(e.status(), 401u);
  EXPECT_EQ(
      e.body(),
      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
}

TEST(Error, BodyEscapesMessageButKeepsNonAscii) {
  const Error e = Error::upstream("say \"hi\" \\ x\n\t\x01 caf\u00e9");
  EXPECT_EQ(e.body(),
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: say "
            "\\\"hi\\\" \\\\ x\\n\\t\\u0001 caf\u00e9\"}}");
}

TEST(Error, DebugRendering) {
  struct Case {
    Error e;
    std::string want;
  };
  const Case cases[] = {
      {Error::unauthorized("Invalid or missing API key"),
       R"(Unauthorized("Invalid or missing API key"))"},
      {Error::config(config::ConfigError::validation("server.bind must not be empty")),
       R"(Config(Validation("server.bind must not be empty")))"},
      {Error::upstream("a \"quoted\" \\ text\n"), R"(Upstream("a \"quoted\" \\ text\n"))"},
      {Error::text(ErrorKind::Timeout, ""), R"(Timeout(""))"},
      {Error::io_other("disk gone"), R"(Io(Custom { kind: Other, error: "disk gone" }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.debug(), c.want);
}

TEST(Error, IoFromOperatingSystem) {
  const Error e = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.display(), "IO error: No such file or directory");
  EXPECT_EQ(e.source(), "No such file or directory");
  EXPECT_EQ(e.debug().rfind("Io(Os { code: 2,", 0), 0u) << e.debug();
}

TEST(Error, SourceIsThePayloadOfWrappingKindsOnly) {
  EXPECT_EQ(Error::config(config::ConfigError::validation("bad")).source(),
            "Invalid configuration: bad");
  EXPECT_EQ(Error::http("connect failed", {"dns"}).source(), "connect failed");
  EXPECT_EQ(Error::json("expected value").source(), "expected value");
  EXPECT_EQ(Error::io_other("gone").source(), "gone");
  for (ErrorKind k : {ErrorKind::Llm, ErrorKind::Intent, ErrorKind::Image, ErrorKind::Timeout,
                      ErrorKind::InvalidRequest, ErrorKind::Upstream, ErrorKind::Unauthorized,
                      ErrorKind::Routing, ErrorKind::ToolExecution}) {
    EXPECT_EQ(Error::text(k, "x").source(), std::nullopt) << kind_name(k);
  }
}

TEST(Error, ConfigKeepsItsConfigError) {
  const auto ce = config::ConfigError::validation("llm.max_context must be positive");
  const Error e = Error::config(ce);
  ASSERT_TRUE(e.config_error().has_value());
  EXPECT_EQ(*e.config_error(), ce);
}

}  // namespace
}  // namespace velmoran
