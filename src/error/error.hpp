// The service error: one kind of thirteen, each with a fixed status and code, turned into an HTTP
// response only at the edge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config_error.hpp"

namespace velmoran {

enum class ErrorKind {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Unauthorized,
  Routing,
  ToolExecution,
};

class Error {
 public:
  // Text kinds (Llm, Intent, Image, Timeout, InvalidRequest, Upstream, Unauthorized, Routing,
  // ToolExecution) carry a message.
  static Error text(ErrorKind kind, std::string message);
  static Error config(config::ConfigError e);
  // An I/O error from the operating system.
  static Error io(std::error_code ec);
  // An I/O error of kind "other" with a message of its own.
  static Error io_other(std::string message);
  // An outbound-call or JSON failure: the payload's display text and its causes.
  static Error http(std::string message, std::vector<std::string> causes = {});
  static Error json(std::string message);

  static Error upstream(std::string m) { return text(ErrorKind::Upstream, std::move(m)); }
  static Error unauthorized(std::string m) { return text(ErrorKind::Unauthorized, std::move(m)); }

  ErrorKind kind() const { return kind_; }
  // The payload's own display text.
  const std::string& payload() const { return payload_; }
  // "Upstream error: ...", "Configuration error: Invalid configuration: ...", ...
  std::string display() const;
  // Kind name and the payload's debug rendering, e.g. Unauthorized("Invalid or missing API key").
  std::string debug() const;
  // The underlying error's text, if the kind has one (Config, Http, Json, Io).
  std::optional<std::string> source() const;
  const std::optional<config::ConfigError>& config_error() const { return config_; }

  unsigned status() const;
  std::string_view code() const;
  // {"error":{"code":"...","message":"..."}}
  std::string body() const;

 private:
  Error(ErrorKind k, std::string payload) : kind_(k), payload_(std::move(payload)) {}
  ErrorKind kind_;
  std::string payload_;
  std::string payload_debug_;
  std::optional<config::ConfigError> config_;
  std::vector<std::string> causes_;
};

std::string_view kind_name(ErrorKind k);

}  // namespace velmoran
