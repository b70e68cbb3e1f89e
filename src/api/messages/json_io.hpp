// Reading and writing helpers shared by the Messages translations: simdjson DOM parses on parsers
// kept per thread, and the small writers the translations build their JSON with.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/messages/counts.hpp"

namespace velmoran::api::messages::detail {

namespace dom = simdjson::dom;

// Parses `text` on this thread's main parser. The element stays valid until the next parse on
// that parser, so a translation parses once and finishes with the document before returning.
simdjson::error_code parse(std::string_view text, dom::element& root);
// A second parser, for JSON text held inside a document of the first (tool call arguments).
simdjson::error_code parse_nested(std::string_view text, dom::element& root);
// "<what simdjson says> at line L column C" for a body that failed to parse.
std::string syntax_error(std::string_view text, simdjson::error_code err);

// The member `key` of `obj`, or nothing when absent or null.
std::optional<dom::element> member(dom::object obj, std::string_view key);
std::optional<std::string_view> string_member(dom::object obj, std::string_view key);
// A token count: a non-negative integer (a float is truncated), or nothing.
std::optional<std::uint64_t> count(dom::element e);
std::optional<std::uint64_t> count_member(dom::object obj, std::string_view key);

// Reads the counts a Messages `usage` object holds; absent keys leave `counts` as it was.
void read_counts(dom::object usage, StreamCounts& counts);

void read_chat_counts(dom::object usage, ChatCounts& counts);
// A Messages usage object from chat counts, which Messages keeps apart: input_tokens (prompt less
// cached), cache_read_input_tokens (when the cached count is known), output_tokens; 0 for unknowns.
void append_messages_usage(const ChatCounts& counts, std::string& out);

void append_uint(std::uint64_t v, std::string& out);
// The shortest form that reads back as the same double.
// "key":"value" with `value` escaped; `key` is written as given (a literal without escapes).
void append_field(std::string_view key, std::string_view value, std::string& out);

// Message ids: a chat id "chatcmpl-X" is the message "msg_X" and back, so that a translated id
// keeps its origin; any other id just gains the prefix.
std::string message_id_from_chat(std::string_view chat_id);
std::string chat_id_from_message(std::string_view message_id);

// stop_reason for a chat finish_reason; a call of tools is tool_use whatever the server said,
// unless the answer ran out of tokens.
std::string_view stop_reason_from_finish(std::optional<std::string_view> finish, bool tool_calls);
// finish_reason for a stop_reason.
std::string_view finish_from_stop_reason(std::optional<std::string_view> stop_reason);

}  // namespace velmoran::api::messages::detail
