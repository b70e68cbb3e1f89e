// A chat request written as a Messages request. Messages keeps the instructions apart from the
// turns and the results of tools inside user turns, so both are gathered while writing.
#include <algorithm>
#include <charconv>

#include "api/messages/json_io.hpp"
#include "api/messages/request.hpp"
#include "json/value.hpp"

namespace velmoran::api::messages {

namespace {

using chat::MessageRole;
using json::write_string;

// Messages requires max_tokens; this fits every model's output limit.
constexpr std::uint32_t kDefaultMaxTokens = 4096;

const std::string* extra_value(const chat::Extra& extra, std::string_view key) {
  for (const auto& [k, v] : extra) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool only_whitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void text_block(std::string_view text, std::string& out) {
  out.append(R"({"type":"text","text":)");
  write_string(text, out);
  out.push_back('}');
}

void image_block(std::string_view url, std::string& out) {
  // data:<media type>;base64,<data>
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (url.starts_with(kData)) {
    const std::size_t marker = url.find(kBase64);
    if (marker != std::string_view::npos) {
      out.append(R"({"type":"image","source":{"type":"base64","media_type":)");
      write_string(url.substr(kData.size(), marker - kData.size()), out);
      out.append(R"(,"data":)");
      write_string(url.substr(marker + kBase64.size()), out);
      out.append("}}");
      return;
    }
  }
  out.append(R"({"type":"image","source":{"type":"url","url":)");
  write_string(url, out);
  out.append("}}");
}

// The turns being written: blocks of one role go into one turn, since Messages alternates roles
// and wants the tool results that answer a call at the start of the next user turn.
class Turns {
 public:
  explicit Turns(std::string& out) : out_(out) {}

  // Opens a block in a turn of `role` ("user" or "assistant"); the caller writes the block.
  void block(std::string_view role) {
    if (role != role_) {
      close();
      if (turns_++ > 0) out_.push_back(',');
      out_.append(R"({"role":")");
      out_.append(role);
      out_.append(R"(","content":[)");
      role_ = role;
    } else {
      out_.push_back(',');
    }
  }
  void close() {
    if (!role_.empty()) out_.append("]}");
    role_ = {};
  }

 private:
  std::string& out_;
  std::string_view role_;
  std::size_t turns_ = 0;
};

void content_blocks(const chat::MessageContent& c, std::string_view role, Turns& turns,
                    std::string& out) {
  if (const auto* s = std::get_if<std::string>(&c.value)) {
    // Messages refuses empty text blocks.
    if (!s->empty()) {
      turns.block(role);
      text_block(*s, out);
    }
    return;
  }
  const auto* parts = std::get_if<std::vector<chat::ContentPart>>(&c.value);
  if (parts == nullptr) return;
  for (const auto& p : *parts) {
    if (const auto* t = std::get_if<chat::TextPart>(&p)) {
      if (t->text.empty()) continue;
      turns.block(role);
      text_block(t->text, out);
    } else if (const auto* i = std::get_if<chat::ImagePart>(&p)) {
      turns.block(role);
      image_block(i->image_url.url, out);
    }
    // Audio, files and other parts have no Messages block that takes them as chat sends them.
  }
}

// Tool call arguments are a JSON string; `input` must be the object itself.
void tool_input(std::string_view arguments, std::string& out) {
  detail::dom::element root;
  if (!detail::parse(arguments, root) && root.is_object()) {
    out.append(simdjson::minify(root));
  } else {
    out.append("{}");
  }
}

void messages(const chat::ChatCompletionRequest& r, std::string& out) {
  out.append(R"(,"messages":[)");
  Turns turns(out);
  for (const auto& m : r.messages) {
    switch (m.role) {
      case MessageRole::System:
      case MessageRole::Developer:
        break;
      case MessageRole::User:
      case MessageRole::Function:
        content_blocks(m.content, "user", turns, out);
        break;
      case MessageRole::Assistant:
        content_blocks(m.content, "assistant", turns, out);
        if (m.tool_calls) {
          for (const auto& call : *m.tool_calls) {
            turns.block("assistant");
            out.append(R"({"type":"tool_use","id":)");
            write_string(call.id, out);
            out.append(R"(,"name":)");
            write_string(call.function.name, out);
            out.append(R"(,"input":)");
            tool_input(call.function.arguments, out);
            out.push_back('}');
          }
        }
        break;
      case MessageRole::Tool: {
        turns.block("user");
        out.append(R"({"type":"tool_result","tool_use_id":)");
        write_string(m.tool_call_id.value_or(""), out);
        const std::string text = m.content.text_content();
        if (!text.empty()) {
          out.append(R"(,"content":)");
          write_string(text, out);
        }
        out.push_back('}');
        break;
      }
    }
  }
  turns.close();
  out.push_back(']');
}

void system(const chat::ChatCompletionRequest& r, std::string& out) {
  bool first = true;
  for (const auto& m : r.messages) {
    if (!chat::is_instruction(m.role)) continue;
    const std::string text = m.content.text_content();
    if (text.empty()) continue;
    out.append(first ? R"(,"system":[)" : ",");
    first = false;
    text_block(text, out);
  }
  if (!first) out.push_back(']');
}

void tools(const chat::ChatCompletionRequest& r, std::string& out) {
  if (!r.tools) return;
  bool first = true;
  for (const auto& t : *r.tools) {
    if (t.type != "function" || !t.function) continue;
    out.append(first ? R"(,"tools":[)" : ",");
    first = false;
    out.append(R"({"name":)");
    write_string(t.function->name, out);
    if (t.function->description) {
      out.append(R"(,"description":)");
      write_string(*t.function->description, out);
    }
    out.append(R"(,"input_schema":)");
    out.append(t.function->parameters.value_or(R"({"type":"object","properties":{}})"));
    out.push_back('}');
  }
  if (first) return;
  out.push_back(']');

  const std::string* parallel = extra_value(r.extra, "parallel_tool_calls");
  const bool serial = parallel != nullptr && *parallel == "false";
  std::string_view type = "auto";
  std::string_view name;
  if (r.tool_choice) {
    if (const auto* mode = std::get_if<std::string>(&r.tool_choice->value)) {
      if (*mode == "required") {
        type = "any";
      } else if (*mode == "none") {
        type = "none";
      }
    } else {
      const auto& obj = std::get<chat::ToolChoiceObject>(r.tool_choice->value);
      if (obj.function) {
        type = "tool";
        name = obj.function->name;
      }
    }
  }
  if (!r.tool_choice && !serial) return;
  out.append(R"(,"tool_choice":{"type":")");
  out.append(type);
  out.push_back('"');
  if (type == "tool") {
    out.append(R"(,"name":)");
    write_string(name, out);
  }
  if (serial && type != "none") out.append(R"(,"disable_parallel_tool_use":true)");
  out.push_back('}');
}

std::uint32_t max_tokens(const chat::ChatCompletionRequest& r) {
  if (r.max_tokens) return *r.max_tokens;
  if (const std::string* v = extra_value(r.extra, "max_completion_tokens")) {
    std::uint64_t n = 0;
    const auto res = std::from_chars(v->data(), v->data() + v->size(), n);
    if (res.ec == std::errc() && res.ptr == v->data() + v->size() && n > 0 && n <= UINT32_MAX)
      return static_cast<std::uint32_t>(n);
  }
  return kDefaultMaxTokens;
}

// A generous guess of the written size, so one reservation serves the whole body.
std::size_t size_estimate(const chat::ChatCompletionRequest& r) {
  std::size_t n = 256 + r.model.size();
  for (const auto& m : r.messages) {
    n += 64 + m.content.text_length();
    if (const auto* parts = std::get_if<std::vector<chat::ContentPart>>(&m.content.value)) {
      for (const auto& p : *parts) {
        n += 48;
        if (const auto* i = std::get_if<chat::ImagePart>(&p)) n += i->image_url.url.size();
      }
    }
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls)
        n += 64 + c.id.size() + c.function.name.size() + c.function.arguments.size();
    }
  }
  if (r.tools) {
    for (const auto& t : *r.tools) {
      if (t.function)
        n += 64 + t.function->name.size() + t.function->description.value_or("").size() +
             t.function->parameters.value_or("").size();
    }
  }
  return n + n / 16;
}

}  // namespace

std::string from_chat(const chat::ChatCompletionRequest& r) {
  std::string out;
  out.reserve(size_estimate(r));
  out.append(R"({"model":)");
  write_string(r.model, out);
  out.append(R"(,"max_tokens":)");
  detail::append_uint(max_tokens(r), out);
  system(r, out);
  messages(r, out);
  if (r.temperature) {
    out.append(R"(,"temperature":)");
    json::write_number(std::clamp(*r.temperature, 0.0, 1.0), out);
  } else if (r.top_p) {
    out.append(R"(,"top_p":)");
    json::write_number(*r.top_p, out);
  }
  if (r.stop) {
    std::vector<std::string_view> stops;
    if (const auto* one = std::get_if<std::string>(&r.stop->value)) {
      stops.push_back(*one);
    } else {
      for (const auto& s : std::get<std::vector<std::string>>(r.stop->value)) stops.push_back(s);
    }
    bool first = true;
    for (const auto s : stops) {
      // Messages refuses stop sequences made only of whitespace.
      if (only_whitespace(s)) continue;
      out.append(first ? R"(,"stop_sequences":[)" : ",");
      first = false;
      write_string(s, out);
    }
    if (!first) out.push_back(']');
  }
  if (r.stream) out.append(*r.stream ? R"(,"stream":true)" : R"(,"stream":false)");
  tools(r, out);
  if (const std::string* user = extra_value(r.extra, "user");
      user != nullptr && user->size() >= 2 && user->front() == '"') {
    out.append(R"(,"metadata":{"user_id":)");
    out.append(*user);  // already a JSON string as received
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace velmoran::api::messages
