// The OpenAI-compatible chat request as the service models it. Keys the service does not model are
// carried through at two levels: the request and each message (`extra`, raw JSON text as received).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace velmoran::chat {

enum class MessageRole { System, User, Assistant, Tool };
std::string_view role_text(MessageRole r);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  ImageUrl image_url;
  bool operator==(const ImagePart&) const = default;
};
using ContentPart = std::variant<TextPart, ImagePart>;

// Untagged: a JSON string, or an array of parts.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  // Text parts joined by one line feed; image parts contribute nothing.
  std::string text_content() const;
  // Whether the text content holds `needle` as a contiguous byte sequence (empty needle: true).
  bool contains(std::string_view needle) const;
  // Byte length of text_content() without building it.
  std::size_t text_length() const;
  bool operator==(const MessageContent&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  std::string parameters;  // any JSON value, raw text as received
  bool operator==(const ToolFunction&) const = default;
};
struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallFunction&) const = default;
};
struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};
struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};
// Untagged: Mode (a string) is tried first, then Object.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

// Unknown keys with their values as the raw JSON text that was received.
using Extra = std::vector<std::pair<std::string, std::string>>;

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  Extra extra;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  Extra extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

struct DecodeError {
  enum class Kind {
    Syntax,  // not well-formed JSON (or not UTF-8): the client gets 400
    Data,    // well-formed, but not a chat request: the client gets 422
  };
  Kind kind;
  // The reader's words, with the path of the offending value and its position, e.g.
  // "messages[1].content: invalid type: null, expected a string or an array at line 1 column 57".
  std::string message;
};

// Decodes a request body. `body` need not be padded.
Result<ChatCompletionRequest, DecodeError> decode_request(std::string_view body);
// Compact outbound form: declared keys in declaration order, absent values left out, `extra` after.
std::string encode_request(const ChatCompletionRequest& req);
void encode_request(const ChatCompletionRequest& req, std::string& out);

}  // namespace velmoran::chat
