#include "documents.hpp"

#include <algorithm>
#include <charconv>

#include "shapes.hpp"
#include "tool_loop.hpp"

namespace fake {
namespace {

constexpr std::string_view kScriptedText = "Hello from fake";
constexpr std::string_view kScriptedTool = "get_weather";
constexpr std::string_view kScriptedArguments = R"({"city":"Paris"})";

Reply scripted_reply(Api api, std::string_view model, bool tool_call, Usage usage) {
  Reply reply;
  reply.model = std::string(model);
  reply.usage = usage;
  if (tool_call) {
    reply.has_call = true;
    reply.call_id = api == Api::messages ? "toolu_fake_1" : "call_fake_1";
    reply.call_name = std::string(kScriptedTool);
    reply.arguments = std::string(kScriptedArguments);
  }
  return reply;
}

Reply tool_step_reply(std::string_view model, const ToolStep& step, Usage usage) {
  Reply reply;
  reply.model = std::string(model);
  reply.usage = usage;
  if (step.kind == ToolStep::Kind::call) {
    reply.has_call = true;
    reply.call_id = step.call_id;
    reply.call_name = step.name;
    reply.arguments = step.arguments;
  } else {
    reply.has_text = true;
  }
  return reply;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

std::vector<std::string> fragments(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t n = std::min(size, text.size());
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) ++n;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

void EventStream::append(std::string& out, std::size_t index) const {
  if (index < head.size()) {
    out += head[index];
    return;
  }
  index -= head.size();
  if (index < middle) {
    middle_event(out, index);
    return;
  }
  out += tail[index - middle];
}

void Reply::append_piece(std::string& out, std::size_t index) const {
  if (!text.empty()) {
    out += text[index];
    return;
  }
  out += "tok";
  append_uint(out, index + 1);
}

std::string Reply::full_text() const {
  std::string out;
  for (std::size_t i = 0; i < piece_count(); ++i) append_piece(out, i);
  return out;
}

void append_completion(Api api, std::string& out, std::string_view model, bool tool_call,
                       Usage usage) {
  if (api == Api::chat) return chat::append_completion(out, model, tool_call, usage);
  Reply reply = scripted_reply(api, model, tool_call, usage);
  if (!tool_call) {
    reply.has_text = true;
    reply.text.emplace_back(kScriptedText);
  }
  if (api == Api::messages) return messages::append_document(out, reply);
  responses::append_document(out, reply);
}

EventStream scripted_events(Api api, std::string_view model, int chunks, bool tool_call,
                            bool with_usage, Usage usage) {
  if (api == Api::chat) return chat::scripted_events(model, chunks, tool_call, with_usage, usage);
  Reply reply = scripted_reply(api, model, tool_call, usage);
  reply.has_text = chunks > 0;
  reply.scripted_pieces = static_cast<std::size_t>(chunks);
  if (tool_call) reply.argument_pieces.push_back(reply.arguments);
  if (api == Api::messages) return messages::events(std::move(reply));
  return responses::events(std::move(reply));
}

void append_tool_step_completion(Api api, std::string& out, std::string_view model,
                                 const ToolStep& step, Usage usage) {
  if (api == Api::chat) return chat::append_tool_step_completion(out, model, step, usage);
  Reply reply = tool_step_reply(model, step, usage);
  if (reply.has_text) reply.text.push_back(step.text);
  if (api == Api::messages) return messages::append_document(out, reply);
  responses::append_document(out, reply);
}

EventStream tool_step_events(Api api, std::string_view model, const ToolStep& step, bool with_usage,
                             Usage usage) {
  if (api == Api::chat) return chat::tool_step_events(model, step, with_usage, usage);
  Reply reply = tool_step_reply(model, step, usage);
  if (reply.has_text) reply.text = fragments(step.text, 16);
  if (reply.has_call) reply.argument_pieces = fragments(step.arguments, 8);
  if (api == Api::messages) return messages::events(std::move(reply));
  return responses::events(std::move(reply));
}

void append_error(Api api, std::string& out, int status) {
  if (api == Api::messages) return messages::append_error(out, status);
  if (api == Api::responses) return responses::append_error(out, status);
  chat::append_error(out, status);
}

void append_context_error(Api api, std::string& out) {
  if (api == Api::messages) return messages::append_context_error(out);
  if (api == Api::responses) return responses::append_context_error(out);
  chat::append_context_error(out);
}

}  // namespace fake
