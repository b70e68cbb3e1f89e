// The configuration record: every key of the YAML file with its default. Loaded at start-up and
// again on SIGHUP; each loaded record is read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "util/result.hpp"

namespace velmoran::config {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

// The wire API an upstream speaks: OpenAI chat completions, Anthropic Messages or OpenAI
// Responses.
enum class Api { Chat, Messages, Responses };

// The name used for the API in the configuration file: "chat", "messages", "responses".
std::string_view api_name(Api api);
// The path a request in this API is posted to, appended to the upstream's base URL.
std::string_view api_path(Api api);

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  // The API spoken at upstream_url.
  Api upstream_api = Api::Chat;
  std::uint64_t upstream_timeout_secs = 120;
  // Largest request body accepted, on every route (a pasted screenshot is a few MB).
  std::uint64_t max_body_bytes = 2 * 1024 * 1024;
  // How long requests in flight may take to finish after SIGTERM or SIGINT before they are cut.
  std::uint64_t shutdown_grace_secs = 30;
  bool sanitize_tools = false;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for = {"rm"};
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  Api api = Api::Chat;
  bool operator==(const UpstreamConfig&) const = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool operator==(const ApiKeyProfile&) const = default;
};

// Where a remote request goes: base URL (callers append api_path(api)), credential, user agent
// and the API the upstream speaks.
struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  Api api = Api::Chat;
  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;
  bool operator==(const Config&) const = default;

  // Searches for the file (the given path, "config/default.yaml", the XDG configuration home),
  // then loads it.
  static Result<Config, ConfigError> load(std::string_view path);
  // Reads, decodes and validates one file.
  static Result<Config, ConfigError> load_from_file(const std::string& path);
  // Decodes YAML text (no validation). Errors are ConfigError::Parse.
  static Result<Config, ConfigError> from_yaml(std::string_view text);
  // Checks the invariants the types do not; the first failure is a ConfigError::Validation.
  std::optional<ConfigError> validate() const;

  // Chooses the upstream for a model name and the client's profile, if any (its chain, then the
  // model mapping, then the default upstream).
  UpstreamSelection resolve_upstream(std::string_view model, const ApiKeyProfile* profile) const;
};

}  // namespace velmoran::config
