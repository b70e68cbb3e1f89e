// Anthropic Messages: the message object, its content blocks (text, tool_use), its error object,
// and the named events it streams in.
#include <algorithm>

#include "shapes.hpp"

namespace fake::messages {
namespace {

// The message object without its content, which the caller writes next.
void append_message_head(std::string& out, const Reply& reply) {
  out += R"({"id":"msg_fake","type":"message","role":"assistant","model":)";
  append_json_string(out, reply.model);
  out += R"(,"content":)";
}

// The quotes are part of the result, so callers paste it in as a JSON value.
std::string_view stop_reason(const Reply& reply) {
  return reply.has_call ? R"("tool_use")" : R"("end_turn")";
}

// `input` is pasted in as raw JSON, because this API carries a call's input as an object, not as
// an encoded string. It must therefore be valid JSON itself.
void append_tool_use(std::string& out, const Reply& reply, std::string_view input) {
  out += R"({"type":"tool_use","id":)";
  append_json_string(out, reply.call_id);
  out += R"(,"name":)";
  append_json_string(out, reply.call_name);
  out += R"(,"input":)";
  out += input;
  out += '}';
}

// "event: TYPE\ndata: {"type":"TYPE"" opened; the caller adds its members and `end_event`.
std::string& begin_event(std::vector<std::string>& events, std::string_view type) {
  // The reference points into the vector, and adding another event may move the strings. Finish
  // one event before beginning the next in the same vector.
  std::string& out = events.emplace_back("event: ");
  out += type;
  out += "\ndata: {\"type\":\"";
  out += type;
  out += '"';
  return out;
}

void end_event(std::string& out) {
  out += "}\n\n";
}

// Serves both kinds of delta: text goes under `text`, argument fragments under `partial_json`.
// Either way the piece is escaped as a string, so a fragment need not be valid JSON by itself.
void append_delta_event(std::string& out, std::size_t index, std::string_view delta_type,
                        std::string_view key, std::string_view piece) {
  out += "event: content_block_delta\ndata: ";
  out += R"({"type":"content_block_delta","index":)";
  append_uint(out, index);
  out += R"(,"delta":{"type":")";
  out += delta_type;
  out += R"(",")";
  out += key;
  out += R"(":)";
  append_json_string(out, piece);
  out += "}}\n\n";
}

void append_block_stop(std::vector<std::string>& events, std::size_t index) {
  std::string& out = begin_event(events, "content_block_stop");
  out += R"(,"index":)";
  append_uint(out, index);
  end_event(out);
}

// Statuses without a name of their own fall back by range: 503 gives api_error, 400 gives
// invalid_request_error.
std::string_view error_type(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

}  // namespace

void append_document(std::string& out, const Reply& reply) {
  append_message_head(out, reply);
  out += '[';
  if (reply.has_text) {
    out += R"({"type":"text","text":)";
    append_json_string(out, reply.full_text());
    out += '}';
  }
  if (reply.has_call) {
    // The comma is needed just when a text block came before the call.
    if (reply.has_text) out += ',';
    append_tool_use(out, reply, reply.arguments);
  }
  out += R"(],"stop_reason":)";
  out += stop_reason(reply);
  out += R"(,"stop_sequence":null,"usage":{"input_tokens":)";
  append_uint(out, reply.usage.prompt);
  out += R"(,"output_tokens":)";
  append_uint(out, reply.usage.completion);
  out += "}}";
}

// message_start (content empty; usage counts the input and a first output token), a ping, each
// block as start, deltas and stop, then message_delta (stop reason, the output count, which is
// cumulative) and message_stop.
EventStream events(Reply reply) {
  EventStream stream;
  // A pointer rather than a reference, so it can be moved on to each newly begun event.
  std::string* out = &begin_event(stream.head, "message_start");
  *out += R"(,"message":)";
  append_message_head(*out, reply);
  *out += R"([],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)";
  append_uint(*out, reply.usage.prompt);
  *out += R"(,"output_tokens":)";
  // A completion count of 5 is reported as 1 here and in full in message_delta; a count of 0 stays
  // 0.
  append_uint(*out, std::min<std::uint64_t>(reply.usage.completion, 1));
  *out += "}}";
  end_event(*out);
  end_event(begin_event(stream.head, "ping"));

  // Index of the next content block: the call gets 1 after a text block and 0 without one.
  std::size_t block = 0;
  if (reply.has_text) {
    out = &begin_event(stream.head, "content_block_start");
    *out += R"(,"index":0,"content_block":{"type":"text","text":""})";
    end_event(*out);
    // The text block's start is the last event of the head and its stop the first of the tail, so
    // the deltas made in the middle fall between them.
    stream.middle = reply.piece_count();
    append_block_stop(stream.tail, block++);
  }
  if (reply.has_call) {
    out = &begin_event(stream.tail, "content_block_start");
    *out += R"(,"index":)";
    append_uint(*out, block);
    *out += R"(,"content_block":)";
    // The block starts with an empty input; the real arguments follow as partial_json fragments,
    // which the client joins before parsing.
    append_tool_use(*out, reply, "{}");
    end_event(*out);
    for (const auto& piece : reply.argument_pieces) {
      append_delta_event(stream.tail.emplace_back(), block, "input_json_delta", "partial_json",
                         piece);
    }
    append_block_stop(stream.tail, block++);
  }
  out = &begin_event(stream.tail, "message_delta");
  *out += R"(,"delta":{"stop_reason":)";
  *out += stop_reason(reply);
  *out += R"(,"stop_sequence":null},"usage":{"output_tokens":)";
  append_uint(*out, reply.usage.completion);
  *out += '}';
  end_event(*out);
  end_event(begin_event(stream.tail, "message_stop"));

  // The reply is moved into the lambda last, because everything above still reads it. The lambda
  // has to own it, as the deltas are made after this function returns. Block 0 is fixed because
  // text, when present, is always the first block.
  stream.middle_event = [reply = std::move(reply)](std::string& out, std::size_t i) {
    std::string piece;
    reply.append_piece(piece, i);
    append_delta_event(out, 0, "text_delta", "text", piece);
  };
  return stream;
}

// The status number itself is not in the body; it shows just through the error type.
void append_error(std::string& out, int status) {
  out += R"({"type":"error","error":{"type":")";
  out += error_type(status);
  out += R"(","message":"fake error"}})";
}

void append_context_error(std::string& out) {
  out += R"({"type":"error","error":{"type":"invalid_request_error","message":"input length and )"
         R"(`max_tokens` exceed context limit: 5000 + 1024 > 4096, decrease input length or )"
         R"(`max_tokens` and try again"}})";
}

}  // namespace fake::messages
