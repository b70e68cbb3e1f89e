#include "api/messages/json_io.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "chat/json_scan.hpp"
#include "json/padding.hpp"
#include "json/value.hpp"

namespace velmoran::api::messages::detail {

namespace {

simdjson::error_code parse_on(dom::parser& parser, std::string_view text, dom::element& root) {
  return parser.parse(text.data(), text.size(), !json::padding_readable(text)).get(root);
}

}  // namespace

simdjson::error_code parse(std::string_view text, dom::element& root) {
  thread_local dom::parser parser;
  return parse_on(parser, text, root);
}

simdjson::error_code parse_nested(std::string_view text, dom::element& root) {
  thread_local dom::parser parser;
  return parse_on(parser, text, root);
}

std::string syntax_error(std::string_view text, simdjson::error_code err) {
  chat::detail::SyntaxFault fault{0, std::string(simdjson::error_message(err))};
  chat::detail::find_syntax_fault(text, fault);
  return fault.message + chat::detail::position_suffix(text, fault.offset);
}

std::optional<dom::element> member(dom::object obj, std::string_view key) {
  dom::element e;
  if (obj.at_key(key).get(e) || e.is_null()) return std::nullopt;
  return e;
}

std::optional<std::string_view> string_member(dom::object obj, std::string_view key) {
  std::string_view s;
  if (obj.at_key(key).get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> count(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    case dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (!(d >= 0) || d >= 1.8e19) return std::nullopt;
      return static_cast<std::uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> count_member(dom::object obj, std::string_view key) {
  const auto e = member(obj, key);
  return e ? count(*e) : std::nullopt;
}

void read_counts(dom::object usage, StreamCounts& counts) {
  if (const auto v = count_member(usage, "input_tokens")) counts.input = v;
  if (const auto v = count_member(usage, "cache_read_input_tokens")) counts.cache_read = v;
  if (const auto v = count_member(usage, "cache_creation_input_tokens")) counts.cache_creation = v;
  if (const auto v = count_member(usage, "output_tokens")) counts.output = v;
}

void read_chat_counts(dom::object usage, ChatCounts& counts) {
  if (const auto v = count_member(usage, "prompt_tokens")) counts.prompt = v;
  if (const auto v = count_member(usage, "completion_tokens")) counts.completion = v;
  dom::object details;
  if (!usage.at_key("prompt_tokens_details").get_object().get(details)) {
    if (const auto v = count_member(details, "cached_tokens")) counts.cached = v;
  }
}

void append_messages_usage(const ChatCounts& counts, std::string& out) {
  const std::uint64_t prompt = counts.prompt.value_or(0);
  const std::uint64_t cached = std::min(counts.cached.value_or(0), prompt);
  out.append(R"({"input_tokens":)");
  append_uint(prompt - cached, out);
  if (counts.cached) {
    out.append(R"(,"cache_read_input_tokens":)");
    append_uint(cached, out);
  }
  out.append(R"(,"output_tokens":)");
  append_uint(counts.completion.value_or(0), out);
  out.push_back('}');
}

void append_uint(std::uint64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_field(std::string_view key, std::string_view value, std::string& out) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  json::write_string(value, out);
}

std::string message_id_from_chat(std::string_view chat_id) {
  constexpr std::string_view kChat = "chatcmpl-";
  if (chat_id.starts_with(kChat)) chat_id.remove_prefix(kChat.size());
  std::string id = "msg_";
  id.append(chat_id.empty() ? std::string_view("velmoran") : chat_id);
  return id;
}

std::string chat_id_from_message(std::string_view message_id) {
  constexpr std::string_view kMsg = "msg_";
  if (message_id.starts_with(kMsg)) message_id.remove_prefix(kMsg.size());
  std::string id = "chatcmpl-";
  id.append(message_id.empty() ? std::string_view("velmoran") : message_id);
  return id;
}

std::string_view stop_reason_from_finish(std::optional<std::string_view> finish, bool tool_calls) {
  if (finish == "length") return "max_tokens";
  if (tool_calls || finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (finish == "content_filter") return "refusal";
  // "stop" cannot tell a stop sequence from the natural end; the natural end is far more common.
  return "end_turn";
}

std::string_view finish_from_stop_reason(std::optional<std::string_view> stop_reason) {
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded")
    return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "refusal") return "content_filter";
  return "stop";
}

}  // namespace velmoran::api::messages::detail
