// YAML text to Config. Every key may be left out (it keeps the default already in the record);
// unknown keys are skipped; a repeated known key, a missing required key or a value of the wrong
// type stops decoding with a message that names the key path and the position.
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_node.hpp"

namespace velmoran::config {
namespace {

using yaml::DecodeFailure;
using yaml::scalar_kind;
using yaml::ScalarKind;

[[noreturn]] void fail_type(const YAML::Node& node, const std::string& path,
                            std::string_view expected) {
  throw DecodeFailure(
      path, "invalid type: " + yaml::describe(node) + ", expected " + std::string(expected),
      node.Mark());
}

std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// ---- scalars ----

void decode_value(const YAML::Node& node, const std::string& path, bool& out) {
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Bool) fail_type(node, path, "a boolean");
  const char c = node.Scalar().front();
  out = c == 't' || c == 'T';
}

// Any non-null scalar is accepted as text (so `model: 7` is the name "7"), the way a user
// reads the file; only structure and null are type errors.
void decode_value(const YAML::Node& node, const std::string& path, std::string& out) {
  if (!node.IsScalar()) fail_type(node, path, "a string");
  out = node.Scalar();
}

void decode_value(const YAML::Node& node, const std::string& path,
                  std::optional<std::string>& out) {
  if (node.IsNull()) {
    out.reset();
    return;
  }
  if (!node.IsScalar()) fail_type(node, path, "a string");
  out = node.Scalar();
}

constexpr Api kApis[] = {Api::Chat, Api::Messages, Api::Responses};

// Matched exactly, like every other name in the file: "Chat" is refused rather than guessed at.
void decode_value(const YAML::Node& node, const std::string& path, Api& out) {
  std::string accepted;
  for (const Api api : kApis) {
    accepted += (accepted.empty() ? "`" : ", `") + std::string(api_name(api)) + "`";
  }
  if (!node.IsScalar()) fail_type(node, path, "one of " + accepted);
  for (const Api api : kApis) {
    if (node.Scalar() == api_name(api)) {
      out = api;
      return;
    }
  }
  throw DecodeFailure(path, "unknown variant `" + node.Scalar() + "`, expected one of " + accepted,
                      node.Mark());
}

// Whether decimal text that from_chars found out of double's range is tiny rather than huge.
bool underflows(std::string_view s) {
  const auto e = s.find_first_of("eE");
  if (e != std::string_view::npos) return e + 1 < s.size() && s[e + 1] == '-';
  return s.substr(0, s.find('.')).find_first_of("123456789") == std::string_view::npos;
}

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  return "u64";
}

template <class U>
requires std::is_unsigned_v<U> &&
    (!std::is_same_v<U, bool>)void decode_value(const YAML::Node& node, const std::string& path,
                                                U& out) {
  constexpr std::string_view name = unsigned_name<U>();
  if (!node.IsScalar() || scalar_kind(node) != ScalarKind::Int) fail_type(node, path, name);
  std::string_view s = node.Scalar();
  bool negative = false;
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  const bool fits = ec == std::errc() && end == s.data() + s.size() &&
                    magnitude <= std::numeric_limits<U>::max() && (!negative || magnitude == 0);
  if (!fits) {
    throw DecodeFailure(
        path, "invalid value: integer `" + node.Scalar() + "`, expected " + std::string(name),
        node.Mark());
  }
  out = static_cast<U>(magnitude);
}

void decode_value(const YAML::Node& node, const std::string& path, float& out) {
  if (!node.IsScalar()) fail_type(node, path, "f32");
  const ScalarKind kind = scalar_kind(node);
  if (kind != ScalarKind::Int && kind != ScalarKind::Float) fail_type(node, path, "f32");
  std::string_view s = node.Scalar();
  double value = 0;
  if (kind == ScalarKind::Int && (s.starts_with("0x") || s.starts_with("0o"))) {
    std::uint64_t u = 0;
    std::from_chars(s.data() + 2, s.data() + s.size(), u, s[1] == 'x' ? 16 : 8);
    value = static_cast<double>(u);
  } else {
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      value = std::numeric_limits<double>::quiet_NaN();
    } else if (s == ".inf" || s == ".Inf" || s == ".INF") {
      value = std::numeric_limits<double>::infinity();
    } else {
      // from_chars is locale-independent, unlike strtod; out-of-range text leaves value as inf.
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      if (ec == std::errc::result_out_of_range) {
        value = underflows(s) ? 0.0 : std::numeric_limits<double>::infinity();
      } else if (ec != std::errc() || end != s.data() + s.size()) {
        fail_type(node, path, "f32");
      }
    }
    if (negative) value = -value;
  }
  // Narrowing a finite double beyond float's range is undefined; saturate like a float literal.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    value = std::copysign(std::numeric_limits<double>::infinity(), value);
  }
  out = static_cast<float>(value);
}

// Declared ahead: `field` below binds to these by ordinary lookup (ADL cannot see into this
// unnamed namespace).
template <class T>
void decode_value(const YAML::Node& node, const std::string& path, std::vector<T>& out);
void decode_value(const YAML::Node& node, const std::string& path, ServerConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, LlmConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, RoutingConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, TextCompressionConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, ImagePipelineConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, ToolExecutionConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, CacheConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, LoggingConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, UpstreamConfig& c);
void decode_value(const YAML::Node& node, const std::string& path, ApiKeyProfile& c);

// ---- records ----

struct Field {
  std::string_view key;
  std::function<void(const YAML::Node&, const std::string&)> assign;
  bool required = false;
};

template <class T>
Field field(std::string_view key, T& out) {
  return {key, [&out](const YAML::Node& v, const std::string& p) { decode_value(v, p, out); }};
}
template <class T>
Field required(std::string_view key, T& out) {
  Field f = field(key, out);
  f.required = true;
  return f;
}

void decode_record(const YAML::Node& node, const std::string& path, std::string_view type_name,
                   std::initializer_list<Field> fields) {
  if (!node.IsMap()) fail_type(node, path, "struct " + std::string(type_name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : yaml::flatten(node, path)) {
    std::size_t i = 0;
    for (const auto& f : fields) {
      if (f.key == entry.key) break;
      ++i;
    }
    if (i == fields.size()) continue;  // not ours: skipped with its whole value
    if (seen[i]) {
      throw DecodeFailure(path, "duplicate field `" + entry.key + "`", entry.key_node.Mark());
    }
    seen[i] = true;
    (fields.begin() + i)->assign(entry.value, child_path(path, entry.key));
  }
  std::size_t i = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[i]) {
      throw DecodeFailure(path, "missing field `" + std::string(f.key) + "`", node.Mark());
    }
    ++i;
  }
}

void decode_value(const YAML::Node& node, const std::string& path, ServerConfig& c) {
  decode_record(node, path, "ServerConfig",
                {field("bind", c.bind), field("upstream_url", c.upstream_url),
                 field("upstream_api", c.upstream_api),
                 field("upstream_timeout_secs", c.upstream_timeout_secs),
                 field("max_body_bytes", c.max_body_bytes),
                 field("shutdown_grace_secs", c.shutdown_grace_secs),
                 field("sanitize_tools", c.sanitize_tools)});
}

void decode_value(const YAML::Node& node, const std::string& path, LlmConfig& c) {
  decode_record(
      node, path, "LlmConfig",
      {field("endpoint", c.endpoint), field("model", c.model), field("max_context", c.max_context),
       field("temperature", c.temperature), field("top_p", c.top_p), field("top_k", c.top_k),
       field("repeat_penalty", c.repeat_penalty), field("timeout_secs", c.timeout_secs)});
}

void decode_value(const YAML::Node& node, const std::string& path, RoutingConfig& c) {
  decode_record(node, path, "RoutingConfig",
                {field("local_only_intents", c.local_only_intents),
                 field("remote_only_intents", c.remote_only_intents),
                 field("fast_local_intents", c.fast_local_intents),
                 field("confidence_threshold", c.confidence_threshold),
                 field("uncertain_fallback_to_remote", c.uncertain_fallback_to_remote)});
}

void decode_value(const YAML::Node& node, const std::string& path, TextCompressionConfig& c) {
  decode_record(
      node, path, "TextCompressionConfig",
      {field("max_files_in_listing", c.max_files_in_listing),
       field("max_lines_per_file", c.max_lines_per_file), field("max_diff_hunks", c.max_diff_hunks),
       field("include_file_sizes", c.include_file_sizes),
       field("include_timestamps", c.include_timestamps)});
}

void decode_value(const YAML::Node& node, const std::string& path, ImagePipelineConfig& c) {
  decode_record(
      node, path, "ImagePipelineConfig",
      {field("enabled", c.enabled), field("max_dimension", c.max_dimension),
       field("jpeg_quality", c.jpeg_quality), field("strip_metadata", c.strip_metadata),
       field("ocr_engine", c.ocr_engine), field("ocr_fallback_threshold", c.ocr_fallback_threshold),
       field("vision_caption_max_tokens", c.vision_caption_max_tokens),
       field("drop_decorative", c.drop_decorative),
       field("allowed_extensions", c.allowed_extensions),
       field("ignored_directories", c.ignored_directories)});
}

void decode_value(const YAML::Node& node, const std::string& path, ToolExecutionConfig& c) {
  decode_record(node, path, "ToolExecutionConfig",
                {field("enabled", c.enabled), field("allowed_commands", c.allowed_commands),
                 field("command_timeout_sec", c.command_timeout_sec),
                 field("max_output_bytes", c.max_output_bytes),
                 field("require_confirmation_for", c.require_confirmation_for)});
}

void decode_value(const YAML::Node& node, const std::string& path, CacheConfig& c) {
  decode_record(node, path, "CacheConfig",
                {field("enabled", c.enabled), field("ttl_minutes", c.ttl_minutes),
                 field("similarity_threshold", c.similarity_threshold),
                 field("image_hash_cache", c.image_hash_cache), field("cache_dir", c.cache_dir)});
}

void decode_value(const YAML::Node& node, const std::string& path, LoggingConfig& c) {
  decode_record(node, path, "LoggingConfig",
                {field("level", c.level), field("format", c.format), field("file", c.file),
                 field("include_request_id", c.include_request_id)});
}

void decode_value(const YAML::Node& node, const std::string& path, UpstreamConfig& c) {
  decode_record(
      node, path, "UpstreamConfig",
      {required("name", c.name), required("url", c.url), field("api_key", c.api_key),
       field("user_agent", c.user_agent), field("models", c.models), field("api", c.api)});
}

void decode_value(const YAML::Node& node, const std::string& path, ApiKeyProfile& c) {
  decode_record(node, path, "ApiKeyProfile",
                {required("name", c.name), required("key", c.key), required("chain", c.chain)});
}

template <class T>
void decode_value(const YAML::Node& node, const std::string& path, std::vector<T>& out) {
  if (!node.IsSequence()) fail_type(node, path, "a sequence");
  std::vector<T> items;
  items.reserve(node.size());
  std::size_t i = 0;
  for (const auto& item : node) {
    T value{};
    decode_value(item, path + "[" + std::to_string(i++) + "]", value);
    items.push_back(std::move(value));
  }
  out = std::move(items);
}

void decode_value(const YAML::Node& node, const std::string& path, Config& c) {
  decode_record(
      node, path, "Config",
      {field("server", c.server), field("llm", c.llm), field("routing", c.routing),
       field("text_compression", c.text_compression), field("image_pipeline", c.image_pipeline),
       field("tool_execution", c.tool_execution), field("cache", c.cache),
       field("logging", c.logging), field("upstreams", c.upstreams),
       field("api_key_profiles", c.api_key_profiles)});
}

std::string parser_message(const YAML::Exception& e) {
  std::string text = e.msg;
  if (!e.mark.is_null()) {
    text += " at line " + std::to_string(e.mark.line + 1) + " column " +
            std::to_string(e.mark.column + 1);
  }
  return text;
}

}  // namespace

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  try {
    // Settings after a stray "---" would otherwise be dropped without a word.
    const YAML::Node root = yaml::load_one_document(text);
    Config config;
    // No document at all (empty text, only comments) or a bare null: nothing overrides a default.
    if (!root.IsDefined() || root.IsNull()) return config;
    yaml::check_nesting(root);
    decode_value(root, "", config);
    return config;
  } catch (const DecodeFailure& e) {
    return unexpected(ConfigError::parse(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(ConfigError::parse(parser_message(e)));
  }
}

}  // namespace velmoran::config
