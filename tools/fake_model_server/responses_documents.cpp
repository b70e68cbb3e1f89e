// OpenAI Responses: the response object, its output items (message with output_text content,
// function_call), and the named, numbered events it streams in.
#include "shapes.hpp"

namespace fake::responses {
namespace {

// One fixed id serves the message item and every text event that refers to it, so a client can
// match deltas to their item.
constexpr std::string_view kMessageId = "msg_fake";

// A call's item id: "fc_" and the call id without its own "call_" prefix.
std::string item_id(const Reply& reply) {
  // An id without the prefix is kept whole: "call_7" gives "fc_7", while "abc" gives "fc_abc". The
  // call item and its argument events both take their id from here, so they agree.
  std::string_view id = reply.call_id;
  if (id.starts_with("call_")) id.remove_prefix(5);
  return "fc_" + std::string(id);
}

void append_text_part(std::string& out, std::string_view text) {
  out += R"({"type":"output_text","text":)";
  append_json_string(out, text);
  out += R"(,"annotations":[]})";
}

// The message item; its content is left out while in progress.
void append_message_item(std::string& out, const std::string* text) {
  // The pointer carries the state: null means in progress, while an empty string still gives a
  // completed item with one empty text part.
  out += R"({"id":")";
  out += kMessageId;
  out += R"(","type":"message","status":)";
  out += text ? R"("completed")" : R"("in_progress")";
  out += R"(,"role":"assistant","content":[)";
  if (text) append_text_part(out, *text);
  out += "]}";
}

// The function_call item; its arguments are empty while in progress.
void append_call_item(std::string& out, const Reply& reply, bool done) {
  // Call id and name go out in both states, so a client knows which function is called before any
  // arguments arrive.
  out += R"({"id":)";
  append_json_string(out, item_id(reply));
  out += R"(,"type":"function_call","status":)";
  out += done ? R"("completed")" : R"("in_progress")";
  out += R"(,"arguments":)";
  append_json_string(out, done ? std::string_view(reply.arguments) : std::string_view{});
  out += R"(,"call_id":)";
  append_json_string(out, reply.call_id);
  out += R"(,"name":)";
  append_json_string(out, reply.call_name);
  out += '}';
}

// The response object: in progress it has no output and no usage yet.
void append_response(std::string& out, const Reply& reply, const std::string* text) {
  // A non-null text marks the response as completed, even if the string is empty because the reply
  // is a call alone. Whether a message item appears depends on has_text, not on the string.
  const bool done = text != nullptr;
  out += R"({"id":"resp_fake","object":"response","created_at":1700000000,"status":)";
  out += done ? R"("completed")" : R"("in_progress")";
  out += R"(,"error":null,"incomplete_details":null,"model":)";
  append_json_string(out, reply.model);
  out += R"(,"output":[)";
  if (done && reply.has_text) append_message_item(out, text);
  if (done && reply.has_call) {
    // Message first, call second: the output_index values in events() rely on this order.
    if (reply.has_text) out += ',';
    append_call_item(out, reply, true);
  }
  out += R"(],"parallel_tool_calls":true,"tool_choice":"auto","tools":[],"usage":)";
  if (!done) {
    out += "null}";
    return;
  }
  const Usage usage = reply.usage;
  out += R"({"input_tokens":)";
  append_uint(out, usage.prompt);
  out += R"(,"input_tokens_details":{"cached_tokens":0},"output_tokens":)";
  append_uint(out, usage.completion);
  out += R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)";
  append_uint(out, usage.prompt + usage.completion);
  out += "}}";
}

// Leaves the data object open after sequence_number, so whatever the caller appends next must
// start with a comma, and end_event must follow to close the object.
void begin_event(std::string& out, std::string_view type, std::size_t sequence) {
  out += "event: ";
  out += type;
  out += "\ndata: {\"type\":\"";
  out += type;
  out += R"(","sequence_number":)";
  append_uint(out, sequence);
}

// The brace closes the object that begin_event opened; the blank line is what ends an event in the
// event-stream format.
void end_event(std::string& out) {
  out += "}\n\n";
}

// Appends events numbered from `first` (every event of a stream carries its position).
class Events {
 public:
  Events(std::vector<std::string>& list, std::size_t first) : list_(list), next_(first) {}

  // The returned reference holds until the next begin() on the same list, because emplace_back may
  // move the strings. Finish one event, end_event included, before beginning another.
  std::string& begin(std::string_view type) {
    std::string& out = list_.emplace_back();
    begin_event(out, type, next_++);
    return out;
  }

  // The number that follows the last event begun here; the next section of the stream counts on
  // from it.
  std::size_t next() const { return next_; }

 private:
  std::vector<std::string>& list_;
  std::size_t next_;
};

void append_item_members(std::string& out, std::string_view id, std::size_t output_index) {
  out += R"(,"item_id":)";
  append_json_string(out, id);
  out += R"(,"output_index":)";
  append_uint(out, output_index);
}

// The message is always output 0 and has a single content part, so both positions can be
// constants.
void append_text_position(std::string& out) {
  append_item_members(out, kMessageId, 0);
  out += R"(,"content_index":0)";
}

}  // namespace

void append_document(std::string& out, const Reply& reply) {
  const std::string text = reply.full_text();
  append_response(out, reply, &text);
}

// response.created and response.in_progress; for the message, item and content part added, text
// deltas, text done, part done and item done; for the call, item added, argument deltas,
// arguments done and item done; then response.completed with the whole response.
EventStream events(Reply reply) {
  EventStream stream;
  Events head(stream.head, 0);
  for (std::string_view type : {"response.created", "response.in_progress"}) {
    std::string& out = head.begin(type);
    out += R"(,"response":)";
    append_response(out, reply, nullptr);
    end_event(out);
  }
  if (reply.has_text) {
    std::string& added = head.begin("response.output_item.added");
    added += R"(,"output_index":0,"item":)";
    append_message_item(added, nullptr);
    end_event(added);
    std::string& part = head.begin("response.content_part.added");
    append_text_position(part);
    part += R"(,"part":)";
    append_text_part(part, "");
    end_event(part);
    // One middle event per text piece; middle_event builds them on demand, so they are only
    // counted here.
    stream.middle = reply.piece_count();
  }

  const std::string text = reply.full_text();
  // The tail is built before the middle events exist, so their numbers are skipped. With text, the
  // head uses 0 to 3; three pieces then take 4 to 6 and the tail starts at 7.
  Events tail(stream.tail, head.next() + stream.middle);
  if (reply.has_text) {
    // A pointer rather than a reference, so that it can be turned to the new string after each
    // begin().
    std::string* out = &tail.begin("response.output_text.done");
    append_text_position(*out);
    *out += R"(,"text":)";
    append_json_string(*out, text);
    *out += R"(,"logprobs":[])";
    end_event(*out);
    out = &tail.begin("response.content_part.done");
    append_text_position(*out);
    *out += R"(,"part":)";
    append_text_part(*out, text);
    end_event(*out);
    out = &tail.begin("response.output_item.done");
    *out += R"(,"output_index":0,"item":)";
    append_message_item(*out, &text);
    end_event(*out);
  }
  if (reply.has_call) {
    // The call is output 1 after a message and output 0 when it stands alone, the same place it
    // gets in the final response.
    const std::size_t index = reply.has_text ? 1 : 0;
    const std::string id = item_id(reply);
    std::string* out = &tail.begin("response.output_item.added");
    *out += R"(,"output_index":)";
    append_uint(*out, index);
    *out += R"(,"item":)";
    append_call_item(*out, reply, false);
    end_event(*out);
    // Argument deltas are stored in the tail, unlike the text deltas, and take their numbers from
    // begin() one by one.
    for (const auto& piece : reply.argument_pieces) {
      out = &tail.begin("response.function_call_arguments.delta");
      append_item_members(*out, id, index);
      *out += R"(,"delta":)";
      append_json_string(*out, piece);
      end_event(*out);
    }
    out = &tail.begin("response.function_call_arguments.done");
    append_item_members(*out, id, index);
    *out += R"(,"name":)";
    append_json_string(*out, reply.call_name);
    *out += R"(,"arguments":)";
    append_json_string(*out, reply.arguments);
    end_event(*out);
    out = &tail.begin("response.output_item.done");
    *out += R"(,"output_index":)";
    append_uint(*out, index);
    *out += R"(,"item":)";
    append_call_item(*out, reply, true);
    end_event(*out);
  }
  // Begun last, so it carries the highest sequence number of the stream.
  std::string& completed = tail.begin("response.completed");
  completed += R"(,"response":)";
  append_response(completed, reply, &text);
  end_event(completed);

  // The move must come after the last use of reply above. The lambda then owns the reply and a
  // copy of the first number, so it still works once this function's locals are gone. With first
  // at 4, piece 2 gets number 6.
  stream.middle_event = [reply = std::move(reply), first = head.next()](std::string& out,
                                                                        std::size_t i) {
    begin_event(out, "response.output_text.delta", first + i);
    append_text_position(out);
    out += R"(,"delta":)";
    // The piece is collected raw, then escaped as a JSON string on its way into the event.
    std::string piece;
    reply.append_piece(piece, i);
    append_json_string(out, piece);
    out += R"(,"logprobs":[])";
    end_event(out);
  };
  return stream;
}

// The same error object as chat completions: both are OpenAI APIs.
void append_error(std::string& out, int status) {
  chat::append_error(out, status);
}

// Fixed text: nothing from the request goes in, so nothing needs escaping.
void append_context_error(std::string& out) {
  out +=
      R"({"error":{"message":"Your input exceeds the context window of this model. Please adjust )"
      R"(your input and try again.","type":"invalid_request_error","param":"input",)"
      R"("code":"context_length_exceeded"}})";
}

}  // namespace fake::responses
