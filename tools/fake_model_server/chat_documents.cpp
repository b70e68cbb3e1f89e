// Chat completions: the documents and "data: " events of the OpenAI chat API.
#include "shapes.hpp"
#include "tool_loop.hpp"

namespace fake::chat {
namespace {

// The id and creation time are constants, so the chunks of a stream all carry the same ones and
// equal inputs give byte-identical output.
constexpr std::string_view kId = "chatcmpl-fake";
constexpr std::string_view kCreated = "1700000000";
// The raw literal keeps its backslashes, so a client reads `arguments` as a string whose content
// is {"city":"Paris"}, not as a nested object.
constexpr std::string_view kToolCall =
    R"({"index":0,"id":"call_fake_1","type":"function","function":{"name":"get_weather",)"
    R"("arguments":"{\"city\":\"Paris\"}"}})";

// Leaves the object open after `model`: the caller goes on with a comma and closes it. `object` is
// pasted in unescaped, so it must need no escaping.
void append_head(std::string& out, std::string_view object, std::string_view model) {
  out += R"({"id":")";
  out += kId;
  out += R"(","object":")";
  out += object;
  out += R"(","created":)";
  out += kCreated;
  out += R"(,"model":)";
  append_json_string(out, model);
}

// Writes no comma before the member and closes just the usage object. With the default counts the
// total is 10 + 5 = 15.
void append_usage(std::string& out, Usage usage) {
  out += R"("usage":{"prompt_tokens":)";
  append_uint(out, usage.prompt);
  out += R"(,"completion_tokens":)";
  append_uint(out, usage.completion);
  out += R"(,"total_tokens":)";
  append_uint(out, usage.prompt + usage.completion);
  out += '}';
}

// As OpenAI sends them: a stream that ends with a usage chunk has "usage":null in every chunk
// before it.
void close_chunk(std::string& out, bool with_usage) {
  // The first brace closes the choice that the caller left open after `finish_reason`; the blank
  // line then ends the event.
  out += with_usage ? R"(}],"usage":null})" : "}]}";
  out += "\n\n";
}

// `delta` and `finish_reason` are pasted in as ready JSON, so a reason brings its own quotes
// ("stop" with them) while null comes bare.
std::string chunk_event(std::string_view model, std::string_view delta,
                        std::string_view finish_reason, bool with_usage) {
  std::string out = "data: ";
  append_head(out, "chat.completion.chunk", model);
  out += R"(,"choices":[{"index":0,"delta":)";
  out += delta;
  out += R"(,"finish_reason":)";
  out += finish_reason;
  close_chunk(out, with_usage);
  return out;
}

// `index` counts from 1. When a tool call follows, the last piece keeps a null finish reason,
// because the call's event carries the reason instead.
void append_content_event(std::string& out, std::string_view model, int index, bool last,
                          bool tool_call, bool with_usage) {
  out += "data: ";
  append_head(out, "chat.completion.chunk", model);
  out += R"(,"choices":[{"index":0,"delta":{"content":"tok)";
  append_uint(out, static_cast<std::uint64_t>(index));
  out += R"("},"finish_reason":)";
  out += last && !tool_call ? R"("stop")" : "null";
  close_chunk(out, with_usage);
}

void append_tool_call_event(std::string& out, std::string_view model, bool with_usage) {
  out += "data: ";
  append_head(out, "chat.completion.chunk", model);
  out += R"(,"choices":[{"index":0,"delta":{"tool_calls":[)";
  out += kToolCall;
  out += R"(]},"finish_reason":"tool_calls")";
  close_chunk(out, with_usage);
}

// The choices are empty here and usage is a real object, so this event ends itself rather than
// through close_chunk.
void append_usage_event(std::string& out, std::string_view model, Usage usage) {
  out += "data: ";
  append_head(out, "chat.completion.chunk", model);
  out += R"(,"choices":[],)";
  append_usage(out, usage);
  out += "}\n\n";
}

void append_done_event(std::string& out) {
  out += "data: [DONE]\n\n";
}

}  // namespace

// Both branches end in a comma, since append_usage starts without one.
void append_completion(std::string& out, std::string_view model, bool tool_call, Usage usage) {
  append_head(out, "chat.completion", model);
  if (tool_call) {
    out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)";
    out += kToolCall;
    out += R"(]},"finish_reason":"tool_calls"}],)";
  } else {
    out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":"Hello from fake"},)"
           R"("finish_reason":"stop"}],)";
  }
  append_usage(out, usage);
  out += '}';
}

void append_error(std::string& out, int status) {
  out += R"({"error":{"message":"fake error","type":"fake_error","code":)";
  // A negative status becomes 0; cast straight to unsigned, -1 would print as
  // 18446744073709551615.
  append_uint(out, static_cast<std::uint64_t>(status < 0 ? 0 : status));
  out += "}}";
}

void append_context_error(std::string& out) {
  // The literal needs the x delimiter because the message contains `)"` after "exceed", which
  // would end a plain raw string.
  out +=
      R"x({"error":{"message":"This model's maximum context length is 4096 tokens. However, you )x"
      R"x(requested more (exceed)","type":"invalid_request_error"}})x";
}

// The step's arguments are already JSON text and are encoded once more as a string, as this API
// carries them.
void append_tool_step_completion(std::string& out, std::string_view model, const ToolStep& step,
                                 Usage usage) {
  append_head(out, "chat.completion", model);
  out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)";
  if (step.kind == ToolStep::Kind::call) {
    out += R"(null,"tool_calls":[{"id":)";
    append_json_string(out, step.call_id);
    out += R"(,"type":"function","function":{"name":)";
    append_json_string(out, step.name);
    out += R"(,"arguments":)";
    append_json_string(out, step.arguments);
    out += R"(}}]},"finish_reason":"tool_calls"}],)";
  } else {
    append_json_string(out, step.text);
    out += R"(},"finish_reason":"stop"}],)";
  }
  append_usage(out, usage);
  out += '}';
}

EventStream tool_step_events(std::string_view model, const ToolStep& step, bool with_usage,
                             Usage usage) {
  EventStream stream;
  std::vector<std::string>& events = stream.head;
  std::string delta;
  const bool call = step.kind == ToolStep::Kind::call;
  if (call) {
    delta = R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":)";
    append_json_string(delta, step.call_id);
    delta += R"(,"type":"function","function":{"name":)";
    append_json_string(delta, step.name);
    delta += R"(,"arguments":""}}]})";
  } else {
    delta = R"({"role":"assistant","content":""})";
  }
  events.push_back(chunk_event(model, delta, "null", with_usage));
  // Arguments are cut into 8 bytes and text into 16: {"city":"Paris"} gives {"city": and "Paris"}.
  // Empty input adds no event here, leaving the opening chunk and the finish.
  for (auto piece : fragments(call ? step.arguments : step.text, call ? 8 : 16)) {
    delta = call ? R"({"tool_calls":[{"index":0,"function":{"arguments":)" : R"({"content":)";
    append_json_string(delta, piece);
    delta += call ? "}}]}" : "}";
    events.push_back(chunk_event(model, delta, "null", with_usage));
  }
  // The finish reason travels alone with an empty delta, after the last fragment.
  events.push_back(chunk_event(model, "{}", call ? R"("tool_calls")" : R"("stop")", with_usage));
  if (with_usage) {
    events.emplace_back();
    append_usage_event(events.back(), model, usage);
  }
  events.emplace_back();
  append_done_event(events.back());
  return stream;
}

// With 3 chunks, a tool call and usage the stream has 6 events: 3 in the middle, then the call,
// usage and [DONE]. `chunks` must not be negative, as it becomes an unsigned count.
EventStream scripted_events(std::string_view model, int chunks, bool tool_call, bool with_usage,
                            Usage usage) {
  EventStream stream;
  stream.middle = static_cast<std::size_t>(chunks);
  // The lambda runs after this function has returned, so it owns a copy of the model name instead
  // of keeping the view.
  stream.middle_event = [model = std::string(model), chunks, tool_call, with_usage](
                            std::string& out, std::size_t i) {
    const int index = static_cast<int>(i) + 1;
    append_content_event(out, model, index, index == chunks, tool_call, with_usage);
  };
  if (tool_call) append_tool_call_event(stream.tail.emplace_back(), model, with_usage);
  if (with_usage) append_usage_event(stream.tail.emplace_back(), model, usage);
  append_done_event(stream.tail.emplace_back());
  return stream;
}

}  // namespace fake::chat
