#include "error/error.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace velmoran {

namespace {
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }
}  // namespace

std::string_view kind_name(ErrorKind k) { return info(k).name; }

Error Error::text(ErrorKind kind, std::string message) {
  Error e(kind, std::move(message));
  e.payload_debug_ = config::debug_quote(e.payload_);
  return e;
}

Error Error::config(config::ConfigError ce) {
  Error e(ErrorKind::Config, ce.display());
  e.payload_debug_ = ce.debug();
  e.config_ = std::move(ce);
  return e;
}

Error Error::io(std::error_code ec) {
  Error e(ErrorKind::Io, ec.message());
  e.payload_debug_ = fmt::format("Os {{ code: {}, category: \"{}\", message: {} }}", ec.value(),
                                 ec.category().name(), config::debug_quote(ec.message()));
  return e;
}

Error Error::io_other(std::string message) {
  Error e(ErrorKind::Io, std::move(message));
  e.payload_debug_ = fmt::format("Custom {{ kind: Other, error: {} }}", config::debug_quote(e.payload_));
  return e;
}

Error Error::http(std::string message, std::vector<std::string> causes) {
  Error e(ErrorKind::Http, std::move(message));
  e.payload_debug_ = config::debug_quote(e.payload_);
  e.causes_ = std::move(causes);
  return e;
}

Error Error::json(std::string message) {
  Error e(ErrorKind::Json, std::move(message));
  e.payload_debug_ = config::debug_quote(e.payload_);
  return e;
}

std::string Error::display() const { return fmt::format("{}{}", info(kind_).prefix, payload_); }

std::string Error::debug() const { return fmt::format("{}({})", info(kind_).name, payload_debug_); }

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case ErrorKind::Config:
    case ErrorKind::Http:
    case ErrorKind::Json:
    case ErrorKind::Io: return payload_;
    default: return std::nullopt;
  }
}

unsigned Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }

std::string Error::body() const {
  json::Object inner{{"code", json::Value(code())}, {"message", json::Value(display())}};
  return json::to_string(json::Object{{"error", std::move(inner)}});
}

}  // namespace velmoran
