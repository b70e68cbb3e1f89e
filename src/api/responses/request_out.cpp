// A chat request written as a Responses request, for an upstream that speaks this API.
#include <array>
#include <vector>

#include "api/responses/json_util.hpp"
#include "api/responses/responses.hpp"
#include "chat/json_scan.hpp"
#include "json/value.hpp"

namespace velmoran::api::responses {

namespace {

using namespace detail;
using chat::MessageRole;

const std::string* find_extra(const chat::Extra& extra, std::string_view k) {
  for (const auto& [name, value] : extra) {
    if (name == k) return &value;
  }
  return nullptr;
}

bool is_null(const std::string* v) {
  return v == nullptr || *v == "null";
}

// A chat `file` part as an input_file part; nothing for parts this API cannot take.
bool write_other_part(std::string_view json, std::string& out) {
  dom::element root;
  if (parse(inner_parser(), json, root)) return false;
  if (str(root, "type").value_or("") != "file") return false;
  const auto file = member(root, "file");
  if (!file) return false;
  out += R"({"type":"input_file")";
  for (std::string_view k : {"filename", "file_data", "file_id"}) {
    if (auto v = str(*file, k)) {
      key(out, k);
      json::write_string(*v, out);
    }
  }
  out += '}';
  return true;
}

void write_content(const chat::MessageContent& c, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&c.value)) {
    json::write_string(*s, out);
    return;
  }
  out += '[';
  bool first = true;
  if (const auto* parts = std::get_if<std::vector<chat::ContentPart>>(&c.value)) {
    for (const auto& p : *parts) {
      const std::size_t mark = out.size();
      if (!first) out += ',';
      if (const auto* t = std::get_if<chat::TextPart>(&p)) {
        out += R"({"type":"input_text","text":)";
        json::write_string(t->text, out);
        out += '}';
      } else if (const auto* i = std::get_if<chat::ImagePart>(&p)) {
        out += R"({"type":"input_image","image_url":)";
        json::write_string(i->image_url.url, out);
        out += R"(,"detail":)";
        json::write_string(i->image_url.detail.value_or("auto"), out);
        out += '}';
      } else if (!write_other_part(std::get<chat::OtherPart>(p).json, out)) {
        out.resize(mark);
        continue;
      }
      first = false;
    }
  }
  out += ']';
}

void write_input(const chat::ChatCompletionRequest& req, std::string& out) {
  out += '[';
  bool first = true;
  auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (const chat::ChatMessage& m : req.messages) {
    const bool has_content = !std::holds_alternative<std::monostate>(m.content.value);
    switch (m.role) {
      case MessageRole::System:
      case MessageRole::Developer:
      case MessageRole::User:
        if (!has_content) break;
        next();
        out += R"({"role":")";
        out += chat::role_text(m.role);
        out += R"(","content":)";
        write_content(m.content, out);
        out += '}';
        break;
      case MessageRole::Assistant: {
        const std::string text = m.content.text_content();
        if (!text.empty()) {
          next();
          out += R"({"role":"assistant","content":)";
          json::write_string(text, out);
          out += '}';
        }
        if (!m.tool_calls) break;
        for (const chat::ToolCall& c : *m.tool_calls) {
          next();
          out += R"({"type":"function_call","call_id":)";
          json::write_string(c.id, out);
          out += R"(,"name":)";
          json::write_string(c.function.name, out);
          out += R"(,"arguments":)";
          json::write_string(c.function.arguments, out);
          out += '}';
        }
        break;
      }
      case MessageRole::Tool:
        next();
        out += R"({"type":"function_call_output","call_id":)";
        json::write_string(m.tool_call_id.value_or(""), out);
        out += R"(,"output":)";
        json::write_string(m.content.text_content(), out);
        out += '}';
        break;
      case MessageRole::Function:
        // The legacy function role names no call to answer.
        break;
    }
  }
  out += ']';
}

void write_tools(const std::vector<chat::Tool>& tools, std::string& out) {
  out += R"(,"tools":[)";
  bool first = true;
  for (const chat::Tool& t : tools) {
    if (t.type != "function" || !t.function) continue;
    const chat::ToolFunction& f = *t.function;
    if (!first) out += ',';
    first = false;
    out += R"({"type":"function","name":)";
    json::write_string(f.name, out);
    if (f.description) {
      out += R"(,"description":)";
      json::write_string(*f.description, out);
    }
    out += R"(,"parameters":)";
    out += f.parameters && *f.parameters != "null" ? std::string_view(*f.parameters)
                                                   : R"({"type":"object","properties":{}})";
    // This API holds function tools to strict schemas unless told otherwise; chat does not.
    const std::string* strict = find_extra(f.extra, "strict");
    out += R"(,"strict":)";
    out += is_null(strict) ? "false" : std::string_view(*strict);
    out += '}';
  }
  out += ']';
}

void write_tool_choice(const chat::ToolChoice& c, std::string& out) {
  out += R"(,"tool_choice":)";
  if (const auto* mode = std::get_if<std::string>(&c.value)) {
    json::write_string(*mode, out);
    return;
  }
  const auto& obj = std::get<chat::ToolChoiceObject>(c.value);
  if (obj.type == "function" && obj.function) {
    out += R"({"type":"function","name":)";
    json::write_string(obj.function->name, out);
    out += '}';
  } else {
    out += R"("auto")";
  }
}

// Chat's response_format nests a JSON schema under "json_schema"; this API's text.format is flat.
void write_text_format(std::string_view response_format, std::string& out) {
  dom::element root;
  if (parse(inner_parser(), response_format, root) || !root.is_object()) {
    out += R"({"type":"text"})";
    return;
  }
  const std::string_view type = str(root, "type").value_or("text");
  if (type != "json_schema") {
    out += type == "json_object" ? R"({"type":"json_object"})" : R"({"type":"text"})";
    return;
  }
  out += R"({"type":"json_schema")";
  if (auto schema = obj(root, "json_schema")) {
    for (const dom::key_value_pair& kv : *schema) {
      key(out, kv.key);
      write_minified(kv.value, out);
    }
  }
  out += '}';
}

}  // namespace

void from_chat(const chat::ChatCompletionRequest& req, std::string& out) {
  out.reserve(out.size() + 256 + req.messages.size() * 64);
  out += R"({"model":)";
  json::write_string(req.model, out);
  out += R"(,"input":)";
  write_input(req, out);
  if (req.temperature) {
    out += R"(,"temperature":)";
    json::write_number(*req.temperature, out);
  }
  if (req.top_p) {
    out += R"(,"top_p":)";
    json::write_number(*req.top_p, out);
  }
  const std::string* max_completion = find_extra(req.extra, "max_completion_tokens");
  if (req.max_tokens) {
    out += R"(,"max_output_tokens":)";
    write_u64(*req.max_tokens, out);
  } else if (!is_null(max_completion)) {
    out += R"(,"max_output_tokens":)";
    out += *max_completion;
  }
  if (req.stream) out += *req.stream ? R"(,"stream":true)" : R"(,"stream":false)";
  const bool has_tools = req.tools && !req.tools->empty();
  if (has_tools) {
    write_tools(*req.tools, out);
    if (req.tool_choice) write_tool_choice(*req.tool_choice, out);
  }
  const std::string* parallel = find_extra(req.extra, "parallel_tool_calls");
  if (has_tools && !is_null(parallel)) {
    out += R"(,"parallel_tool_calls":)";
    out += *parallel;
  }
  if (const std::string* effort = find_extra(req.extra, "reasoning_effort"); !is_null(effort)) {
    out += R"(,"reasoning":{"effort":)";
    out += *effort;
    out += '}';
  }
  const std::string* format = find_extra(req.extra, "response_format");
  const std::string* verbosity = find_extra(req.extra, "verbosity");
  if (!is_null(format) || !is_null(verbosity)) {
    out += R"(,"text":{)";
    if (!is_null(format)) {
      out += R"("format":)";
      write_text_format(*format, out);
    }
    if (!is_null(verbosity)) {
      if (!is_null(format)) out += ',';
      out += R"("verbosity":)";
      out += *verbosity;
    }
    out += '}';
  }
  for (std::string_view k :
       {"user", "service_tier", "prompt_cache_key", "safety_identifier", "metadata"}) {
    if (const std::string* v = find_extra(req.extra, k); !is_null(v)) {
      key(out, k);
      out += *v;
    }
  }
  // This API stores responses by default; a chat client asked for nothing to be kept.
  out += R"(,"store":false})";
}

std::string from_chat(const chat::ChatCompletionRequest& req) {
  std::string out;
  from_chat(req, out);
  return out;
}

std::string with_model(std::string_view body, std::string_view model) {
  std::string value;
  json::write_string(model, value);
  dom::element root;
  if (parse(outer_parser(), body, root) || !root.is_object()) return std::string(body);
  // Every "model" member is replaced (a reader may take the first or the last), from the back so
  // that earlier offsets hold.
  std::vector<std::size_t> ordinals;
  std::size_t ordinal = 0;
  const dom::object top = root.get_object().value_unsafe();
  for (const dom::key_value_pair& kv : top) {
    if (kv.key == "model") ordinals.push_back(ordinal);
    ++ordinal;
  }
  std::string out(body);
  if (ordinals.empty()) {
    const std::size_t brace = out.find('{');
    out.insert(brace + 1, R"("model":)" + value + (ordinal ? "," : ""));
    return out;
  }
  for (auto it = ordinals.rbegin(); it != ordinals.rend(); ++it) {
    const std::array<chat::detail::Step, 1> path{chat::detail::Step{*it}};
    const std::size_t start = chat::detail::locate(out, path, chat::detail::Anchor::ValueStart);
    const std::size_t end = chat::detail::locate(out, path, chat::detail::Anchor::ValueEnd);
    out.replace(start, end - start + 1, value);
  }
  return out;
}

}  // namespace velmoran::api::responses
