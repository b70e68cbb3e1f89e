// A Responses request read into the chat request. The body is parsed once into simdjson's DOM;
// strings are copied once, into the chat request, and raw JSON values (schemas) are minified
// straight into it.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "api/responses/json_util.hpp"
#include "api/responses/responses.hpp"
#include "json/value.hpp"

namespace velmoran::api::responses {

namespace {

constexpr std::string_view kNamespaceSep = "__";

using namespace detail;
using chat::ChatMessage;
using chat::ContentPart;
using chat::MessageRole;

std::string_view type_name(dom::element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE:
      return "null";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return "an integer";
    case dom::element_type::DOUBLE:
      return "a decimal";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
  }
  return "a value";
}

std::string raw(dom::element e) {
  return simdjson::minify(e);
}

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

// The chat function a free-form tool becomes: one string parameter that carries the tool's whole
// input. The grammar, which the chat model cannot be held to, goes into the description so that
// the model still learns the input's form.
constexpr std::string_view kCustomInputSchemaHead =
    R"({"type":"object","properties":{"input":{"type":"string","description":)";
constexpr std::string_view kCustomInputSchemaTail =
    R"(}},"required":["input"],"additionalProperties":false})";

// Joins a namespace and a function name into one chat function name (chat allows letters,
// digits, '_' and '-').
std::string namespaced_name(std::string_view ns, std::string_view name) {
  std::string s;
  s.reserve(ns.size() + kNamespaceSep.size() + name.size());
  s.append(ns).append(kNamespaceSep).append(name);
  return s;
}

class Translator {
 public:
  Result<ChatTranslation, ApiError> run(dom::element root);

 private:
  struct Seg {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  // Pushes a path segment for the lifetime of a scope; a failure renders the path at once.
  class At {
   public:
    At(Translator& t, std::string_view key) : t_(t) { t_.path_.push_back({key, 0, false}); }
    At(Translator& t, std::size_t index) : t_(t) { t_.path_.push_back({{}, index, true}); }
    ~At() { t_.path_.pop_back(); }
    At(const At&) = delete;
    At& operator=(const At&) = delete;

   private:
    Translator& t_;
  };

  std::vector<Seg> path_;
  ApiError error_;
  ChatTranslation out_;
  std::vector<ChatMessage>& messages_ = out_.request.messages;
  // The assistant message the next function calls join, while nothing else came between.
  std::optional<std::size_t> open_assistant_;
  // Images and files from tool outputs: chat tool messages carry only text, so they follow the
  // run of tool messages in a user message.
  std::vector<ContentPart> pending_media_;
  bool has_tools_ = false;

  // Echoed request settings, as raw JSON.
  std::string echo_instructions_ = "null";
  std::string echo_max_output_tokens_ = "null";
  std::string echo_parallel_ = "true";
  std::string echo_reasoning_ = R"({"effort":null,"summary":null})";
  std::string echo_temperature_ = "1";
  std::string echo_text_ = R"({"format":{"type":"text"}})";
  std::string echo_tool_choice_ = R"("auto")";
  std::string echo_tools_ = "[]";
  std::string echo_top_p_ = "1";
  std::string echo_truncation_ = R"("disabled")";
  std::string echo_user_ = "null";
  std::string echo_metadata_ = "{}";
  std::string echo_service_tier_;
  std::string echo_prompt_cache_key_;

  std::string path_text() const {
    std::string s;
    for (const Seg& seg : path_) {
      if (seg.is_index) {
        fmt::format_to(std::back_inserter(s), "[{}]", seg.index);
      } else {
        if (!s.empty()) s.push_back('.');
        s.append(seg.key);
      }
    }
    return s;
  }
  bool refuse(std::string message, std::string_view code) {
    error_.status = 400;
    error_.message = std::move(message);
    error_.param = path_text();
    error_.code = std::string(code);
    return false;
  }
  bool invalid_type(dom::element e, std::string_view expected) {
    return refuse(fmt::format("Invalid type for '{}': expected {}, but got {} instead.",
                              path_text(), expected, type_name(e)),
                  "invalid_type");
  }
  bool missing(std::string_view key) {
    At at(*this, key);
    return refuse(fmt::format("Missing required parameter: '{}'.", path_text()),
                  "missing_required_parameter");
  }
  bool invalid_value(std::string_view value, std::string_view supported) {
    return refuse(fmt::format("Invalid value: '{}'. Supported values are: {}.", value, supported),
                  "invalid_value");
  }
  bool unsupported(std::string message) {
    return refuse(std::move(message), "unsupported_parameter");
  }

  void leave_out(std::string what) {
    auto& v = out_.context.left_out;
    if (std::find(v.begin(), v.end(), what) == v.end()) v.push_back(std::move(what));
  }

  // A required string member.
  bool need_string(dom::element e, std::string_view k, std::string_view& out) {
    dom::element v;
    if (e.at_key(k).get(v) || v.is_null()) return missing(k);
    At at(*this, k);
    if (v.get_string().get(out)) return invalid_type(v, "a string");
    return true;
  }
  bool get_string(dom::element v, std::string_view& out) {
    if (v.get_string().get(out)) return invalid_type(v, "a string");
    return true;
  }
  bool get_number(dom::element v, double& out) {
    switch (v.type()) {
      case dom::element_type::INT64:
        out = static_cast<double>(v.get_int64().value_unsafe());
        return true;
      case dom::element_type::UINT64:
        out = static_cast<double>(v.get_uint64().value_unsafe());
        return true;
      case dom::element_type::DOUBLE:
        out = v.get_double().value_unsafe();
        return true;
      default:
        return invalid_type(v, "a number");
    }
  }
  bool get_bool(dom::element v, bool& out) {
    if (v.get_bool().get(out)) return invalid_type(v, "a boolean");
    return true;
  }

  void push(ChatMessage m) {
    flush_media();
    messages_.push_back(std::move(m));
    open_assistant_.reset();
  }
  void flush_media() {
    if (pending_media_.empty()) return;
    ChatMessage m;
    m.role = MessageRole::User;
    m.content.value = std::move(pending_media_);
    pending_media_.clear();
    messages_.push_back(std::move(m));
  }

  bool top_level(std::string_view k, dom::element v);
  bool input(dom::element e);
  bool input_item(dom::element e);
  bool message_item(dom::element e);
  bool content(dom::element e, chat::MessageContent& out, bool assistant);
  bool content_part(dom::element e, std::vector<ContentPart>& parts);
  bool image_part(dom::element e, std::vector<ContentPart>& parts);
  bool file_part(dom::element e, std::vector<ContentPart>& parts);
  bool call_item(dom::element e, bool custom);
  bool call_output_item(dom::element e);
  void add_call(chat::ToolCall call);
  bool tools(dom::element e);
  bool tool(dom::element e, std::vector<chat::Tool>& out, std::string_view ns = {});
  bool tool_choice(dom::element e);
  bool reasoning(dom::element e);
  bool text(dom::element e);
  // A key the request gave twice is set once, to its last value, as its other keys are: chat
  // refuses a repeated key.
  void extra(std::string_view k, std::string value) {
    auto& extra = out_.request.extra;
    const auto it =
        std::find_if(extra.begin(), extra.end(), [&](const auto& e) { return e.first == k; });
    if (it != extra.end()) {
      it->second = std::move(value);
      return;
    }
    extra.emplace_back(std::string(k), std::move(value));
  }
  std::string echo() const;
};

Result<ChatTranslation, ApiError> Translator::run(dom::element root) {
  dom::object o;
  if (root.get_object().get(o)) {
    refuse("The request body must be a JSON object.", "invalid_type");
    return unexpected(std::move(error_));
  }
  // Members are read in a fixed order whatever their order in the body: the instructions come
  // before the input, and the tool choice after the tools.
  std::optional<dom::element> input_e, instructions_e, tools_e, choice_e, parallel_e;
  bool model_seen = false;
  for (const dom::key_value_pair& kv : o) {
    const std::string_view k = kv.key;
    if (k == "model") {
      At at(*this, k);
      std::string_view m;
      if (!get_string(kv.value, m)) return unexpected(std::move(error_));
      out_.request.model.assign(m);
      model_seen = true;
    } else if (k == "input") {
      input_e = kv.value;
    } else if (k == "instructions") {
      instructions_e = kv.value;
    } else if (k == "tools") {
      tools_e = kv.value;
    } else if (k == "tool_choice") {
      choice_e = kv.value;
    } else if (k == "parallel_tool_calls") {
      parallel_e = kv.value;
    } else if (!top_level(k, kv.value)) {
      return unexpected(std::move(error_));
    }
  }
  if (!model_seen) {
    missing("model");
    return unexpected(std::move(error_));
  }
  out_.context.model = out_.request.model;

  if (instructions_e && !instructions_e->is_null()) {
    At at(*this, "instructions");
    std::string_view s;
    if (!get_string(*instructions_e, s)) return unexpected(std::move(error_));
    echo_instructions_ = quoted(s);
    ChatMessage m;
    m.role = MessageRole::System;
    m.content.value.emplace<std::string>(s);
    messages_.push_back(std::move(m));
  }
  if (input_e && !input_e->is_null()) {
    At at(*this, "input");
    if (!input(*input_e)) return unexpected(std::move(error_));
  }
  flush_media();
  if (messages_.empty()) {
    missing("input");
    return unexpected(std::move(error_));
  }
  if (tools_e && !tools_e->is_null()) {
    At at(*this, "tools");
    if (!tools(*tools_e)) return unexpected(std::move(error_));
  }
  // Chat refuses a tool choice or parallel_tool_calls without tools.
  if (choice_e && !choice_e->is_null()) {
    At at(*this, "tool_choice");
    if (!tool_choice(*choice_e)) return unexpected(std::move(error_));
  }
  if (parallel_e && !parallel_e->is_null()) {
    At at(*this, "parallel_tool_calls");
    bool b = true;
    if (!get_bool(*parallel_e, b)) return unexpected(std::move(error_));
    echo_parallel_ = b ? "true" : "false";
    if (has_tools_) extra("parallel_tool_calls", echo_parallel_);
  }
  if (out_.request.stream.value_or(false)) {
    // The final response event carries the usage, which chat sends only when asked.
    out_.request.stream_options.emplace().include_usage = true;
  }
  out_.context.id = random_id();
  out_.context.echo = echo();
  return std::move(out_);
}

bool Translator::top_level(std::string_view k, dom::element v) {
  At at(*this, k);
  const bool null = v.is_null();
  if (k == "max_output_tokens") {
    if (null) return true;
    std::uint64_t n = 0;
    if (v.get_uint64().get(n)) return invalid_type(v, "an integer");
    if (n > UINT32_MAX) return refuse("max_output_tokens is too large.", "invalid_value");
    out_.request.max_tokens = static_cast<std::uint32_t>(n);
    echo_max_output_tokens_ = raw(v);
  } else if (k == "temperature" || k == "top_p") {
    if (null) return true;
    double d = 0;
    if (!get_number(v, d)) return false;
    (k == "temperature" ? out_.request.temperature : out_.request.top_p) = d;
    (k == "temperature" ? echo_temperature_ : echo_top_p_) = raw(v);
  } else if (k == "stream") {
    if (null) return true;
    bool b = false;
    if (!get_bool(v, b)) return false;
    out_.request.stream = b;
  } else if (k == "reasoning") {
    if (!null && !reasoning(v)) return false;
  } else if (k == "text") {
    if (!null && !text(v)) return false;
  } else if (k == "user" || k == "safety_identifier" || k == "prompt_cache_key" ||
             k == "service_tier") {
    // Chat takes these under the same names.
    if (null) return true;
    std::string_view s;
    if (!get_string(v, s)) return false;
    extra(k, quoted(s));
    if (k == "user") echo_user_ = quoted(s);
    if (k == "service_tier") echo_service_tier_ = quoted(s);
    if (k == "prompt_cache_key") echo_prompt_cache_key_ = quoted(s);
  } else if (k == "metadata") {
    // Chat keeps metadata only with stored completions, which this service never asks for.
    if (!null) echo_metadata_ = raw(v);
  } else if (k == "truncation") {
    // Chat never truncates: "disabled", the default, is what a chat upstream does.
    if (!null) echo_truncation_ = raw(v);
  } else if (k == "store" || k == "include" || k == "stream_options" || k == "top_logprobs" ||
             k == "max_tool_calls" || k == "client_metadata" || k == "prompt_cache_retention") {
    // Nothing is stored; the included extras (encrypted reasoning, logprobs) have no chat source.
  } else if (k == "previous_response_id") {
    if (!null)
      return unsupported(
          "previous_response_id is not supported: this server keeps no responses. Send the whole "
          "conversation in 'input' instead (with 'store': false).");
  } else if (k == "conversation") {
    if (!null)
      return unsupported(
          "conversation is not supported: this server keeps no conversations. Send the whole "
          "conversation in 'input' instead.");
  } else if (k == "prompt") {
    if (!null)
      return unsupported(
          "Stored prompts ('prompt') are not supported here. Send the instructions and input "
          "instead.");
  } else if (k == "background") {
    bool b = false;
    if (!null && !get_bool(v, b)) return false;
    if (b) return unsupported("Background responses are not supported here.");
  } else {
    leave_out(fmt::format("parameter {}", k));
  }
  return true;
}

bool Translator::input(dom::element e) {
  if (e.is_string()) {
    ChatMessage m;
    m.role = MessageRole::User;
    m.content.value.emplace<std::string>(e.get_string().value_unsafe());
    push(std::move(m));
    return true;
  }
  dom::array a;
  if (e.get_array().get(a)) return invalid_type(e, "a string or an array");
  messages_.reserve(messages_.size() + a.size());
  std::size_t i = 0;
  for (dom::element item : a) {
    At at(*this, i++);
    if (!input_item(item)) return false;
  }
  return true;
}

bool Translator::input_item(dom::element e) {
  if (!e.is_object()) return invalid_type(e, "an object");
  std::string_view type = "message";
  if (auto t = member(e, "type")) {
    At at(*this, "type");
    if (!get_string(*t, type)) return false;
  }
  if (type == "message") return message_item(e);
  if (type == "function_call") return call_item(e, false);
  if (type == "custom_tool_call") return call_item(e, true);
  if (type == "function_call_output" || type == "custom_tool_call_output")
    return call_output_item(e);
  // The model's earlier reasoning: a chat model cannot take it back.
  if (type == "reasoning") return true;
  if (type == "item_reference") {
    std::string_view id;
    if (!need_string(e, "id", id)) return false;
    // What this service answered as reasoning ("rs_" ids) is left out anyway.
    if (id.starts_with("rs_")) return true;
    return unsupported(fmt::format(
        "Item references are not supported: this server keeps no items, so '{}' cannot be found. "
        "Send the item itself (with 'store': false).",
        id));
  }
  // Calls of hosted tools and their outputs: their tools are not offered to a chat model.
  leave_out(fmt::format("item {}", type));
  return true;
}

bool Translator::message_item(dom::element e) {
  std::string_view role;
  if (!need_string(e, "role", role)) return false;
  ChatMessage m;
  if (role == "user") {
    m.role = MessageRole::User;
  } else if (role == "assistant") {
    m.role = MessageRole::Assistant;
  } else if (role == "system") {
    m.role = MessageRole::System;
  } else if (role == "developer") {
    m.role = MessageRole::Developer;
  } else {
    At at(*this, "role");
    return invalid_value(role, "'user', 'assistant', 'system', and 'developer'");
  }
  dom::element c;
  if (e.at_key("content").get(c) || c.is_null()) return missing("content");
  {
    At at(*this, "content");
    if (!content(c, m.content, m.role == MessageRole::Assistant)) return false;
  }
  const bool assistant = m.role == MessageRole::Assistant;
  push(std::move(m));
  if (assistant) open_assistant_ = messages_.size() - 1;
  return true;
}

// A string stays a string; parts become chat parts, one text part collapsing to a string. The
// assistant's parts are joined into one text, the form every chat upstream takes back.
bool Translator::content(dom::element e, chat::MessageContent& out, bool assistant) {
  if (e.is_string()) {
    out.value.emplace<std::string>(e.get_string().value_unsafe());
    return true;
  }
  dom::array a;
  if (e.get_array().get(a)) return invalid_type(e, "a string or an array");
  std::vector<ContentPart> parts;
  parts.reserve(a.size());
  std::size_t i = 0;
  for (dom::element p : a) {
    At at(*this, i++);
    if (!content_part(p, parts)) return false;
  }
  if (assistant) {
    std::string& s = out.value.emplace<std::string>();
    for (const auto& p : parts) {
      if (const auto* t = std::get_if<chat::TextPart>(&p)) s += t->text;
    }
    return true;
  }
  if (parts.size() == 1 && std::holds_alternative<chat::TextPart>(parts.front())) {
    out.value.emplace<std::string>(std::move(std::get<chat::TextPart>(parts.front()).text));
  } else {
    out.value = std::move(parts);
  }
  return true;
}

bool Translator::content_part(dom::element e, std::vector<ContentPart>& parts) {
  if (!e.is_object()) return invalid_type(e, "an object");
  std::string_view type;
  if (!need_string(e, "type", type)) return false;
  if (type == "input_text" || type == "output_text" || type == "text") {
    std::string_view t;
    if (!need_string(e, "text", t)) return false;
    parts.emplace_back(chat::TextPart{std::string(t)});
    return true;
  }
  if (type == "refusal") {
    std::string_view t;
    if (!need_string(e, "refusal", t)) return false;
    parts.emplace_back(chat::TextPart{std::string(t)});
    return true;
  }
  if (type == "input_image") return image_part(e, parts);
  if (type == "input_file") return file_part(e, parts);
  At at(*this, "type");
  return invalid_value(type,
                       "'input_text', 'output_text', 'refusal', 'input_image' and 'input_file'");
}

bool Translator::image_part(dom::element e, std::vector<ContentPart>& parts) {
  if (auto url = member(e, "image_url")) {
    At at(*this, "image_url");
    std::string_view u;
    if (!get_string(*url, u)) return false;
    chat::ImagePart part;
    part.image_url.url.assign(u);
    if (auto d = str(e, "detail")) part.image_url.detail.emplace(*d);
    parts.emplace_back(std::move(part));
    return true;
  }
  if (member(e, "file_id")) {
    At at(*this, "file_id");
    return unsupported(
        "Images by file_id are not supported: this server has no file storage. Send the image as "
        "'image_url' (an https URL or a data URL).");
  }
  return missing("image_url");
}

bool Translator::file_part(dom::element e, std::vector<ContentPart>& parts) {
  if (auto data = member(e, "file_data")) {
    At at(*this, "file_data");
    std::string_view d;
    if (!get_string(*data, d)) return false;
    std::string json = R"({"type":"file","file":{)";
    if (auto name = str(e, "filename")) {
      json += R"("filename":)";
      json::write_string(*name, json);
      json += ',';
    }
    json += R"("file_data":)";
    json::write_string(d, json);
    json += "}}";
    parts.emplace_back(chat::OtherPart{std::move(json)});
    return true;
  }
  if (member(e, "file_id")) {
    At at(*this, "file_id");
    return unsupported(
        "Files by file_id are not supported: this server has no file storage. Send the file as "
        "'file_data'.");
  }
  if (member(e, "file_url")) {
    At at(*this, "file_url");
    return unsupported("Files by file_url are not supported here. Send the file as 'file_data'.");
  }
  return missing("file_data");
}

bool Translator::call_item(dom::element e, bool custom) {
  std::string_view call_id, name, args;
  if (!need_string(e, "call_id", call_id) || !need_string(e, "name", name)) return false;
  chat::ToolCall call;
  call.id.assign(call_id);
  call.type = "function";
  if (auto ns = str(e, "namespace"); ns && !ns->empty()) {
    call.function.name = namespaced_name(*ns, name);
  } else {
    call.function.name.assign(name);
  }
  if (custom) {
    if (!need_string(e, "input", args)) return false;
    call.function.arguments = R"({"input":)";
    json::write_string(args, call.function.arguments);
    call.function.arguments.push_back('}');
  } else {
    if (!need_string(e, "arguments", args)) return false;
    call.function.arguments.assign(args);
  }
  add_call(std::move(call));
  return true;
}

void Translator::add_call(chat::ToolCall call) {
  if (!open_assistant_) {
    ChatMessage m;
    m.role = MessageRole::Assistant;
    push(std::move(m));
    open_assistant_ = messages_.size() - 1;
  }
  auto& calls = messages_[*open_assistant_].tool_calls;
  if (!calls) calls.emplace();
  calls->push_back(std::move(call));
}

bool Translator::call_output_item(dom::element e) {
  std::string_view call_id;
  std::string made_id;
  if (!member(e, "call_id") && str(e, "name")) {
    // An output that answers no call (a client states context as a tool's result, e.g. Codex's
    // goal objective): chat needs the call, so one is made for it.
    const std::string_view name = *str(e, "name");
    chat::ToolCall call;
    const auto ns = str(e, "namespace");
    call.function.name = ns && !ns->empty() ? namespaced_name(*ns, name) : std::string(name);
    call.id = fmt::format("call_{}_{}", call.function.name, messages_.size());
    call.type = "function";
    call.function.arguments = "{}";
    made_id = call.id;
    call_id = made_id;
    add_call(std::move(call));
  } else if (!need_string(e, "call_id", call_id)) {
    return false;
  }
  dom::element output;
  if (e.at_key("output").get(output) || output.is_null()) return missing("output");
  ChatMessage m;
  m.role = MessageRole::Tool;
  m.tool_call_id.emplace(call_id);
  std::string& text = m.content.value.emplace<std::string>();
  At at(*this, "output");
  if (output.is_string()) {
    text.assign(output.get_string().value_unsafe());
  } else {
    dom::array a;
    if (output.get_array().get(a)) return invalid_type(output, "a string or an array");
    std::vector<ContentPart> parts;
    std::size_t i = 0;
    for (dom::element p : a) {
      At at_part(*this, i++);
      if (!content_part(p, parts)) return false;
    }
    bool first = true;
    for (auto& p : parts) {
      if (auto* t = std::get_if<chat::TextPart>(&p)) {
        if (!first) text.push_back('\n');
        text += t->text;
        first = false;
      } else {
        pending_media_.push_back(std::move(p));
      }
    }
  }
  // Tool messages stay together: media wait until the run of outputs ends.
  messages_.push_back(std::move(m));
  open_assistant_.reset();
  return true;
}

bool Translator::tools(dom::element e) {
  dom::array a;
  if (e.get_array().get(a)) return invalid_type(e, "an array");
  echo_tools_ = raw(e);
  std::vector<chat::Tool> out;
  out.reserve(a.size());
  std::size_t i = 0;
  for (dom::element t : a) {
    At at(*this, i++);
    if (!tool(t, out)) return false;
  }
  if (!out.empty()) {
    out_.request.tools = std::move(out);
    has_tools_ = true;
  }
  return true;
}

bool Translator::tool(dom::element e, std::vector<chat::Tool>& out, std::string_view ns) {
  if (!e.is_object()) return invalid_type(e, "an object");
  std::string_view type;
  if (!need_string(e, "type", type)) return false;
  if (type == "namespace" && ns.empty()) {
    std::string_view name;
    if (!need_string(e, "name", name)) return false;
    dom::element tools;
    if (e.at_key("tools").get(tools) || tools.is_null()) return missing("tools");
    At at(*this, "tools");
    dom::array a;
    if (tools.get_array().get(a)) return invalid_type(tools, "an array");
    std::size_t i = 0;
    for (dom::element t : a) {
      At at_tool(*this, i++);
      if (!tool(t, out, name)) return false;
    }
    return true;
  }
  if (type != "function" && type != "custom") {
    leave_out(fmt::format("tool {}", type));
    return true;
  }
  std::string_view name;
  if (!need_string(e, "name", name)) return false;
  chat::Tool& t = out.emplace_back();
  t.type = "function";
  chat::ToolFunction& f = t.function.emplace();
  if (ns.empty()) {
    f.name.assign(name);
  } else {
    f.name = namespaced_name(ns, name);
    out_.context.namespaced.emplace_back(f.name, ns.size());
  }
  std::optional<std::string_view> description;
  if (auto d = member(e, "description")) {
    At at(*this, "description");
    std::string_view s;
    if (!get_string(*d, s)) return false;
    description = s;
  }
  if (type == "function") {
    if (description) f.description.emplace(*description);
    if (auto p = member(e, "parameters")) f.parameters = raw(*p);
    if (auto s = member(e, "strict")) f.extra.emplace_back("strict", raw(*s));
    return true;
  }
  out_.context.custom_tools.push_back(f.name);
  std::string desc(description.value_or(""));
  std::string input_desc = "The tool's whole input, as free-form text.";
  if (auto format = member(e, "format")) {
    std::string_view kind = str(*format, "type").value_or("text");
    if (kind == "grammar") {
      const std::string_view syntax = str(*format, "syntax").value_or("lark");
      const std::string_view definition = str(*format, "definition").value_or("");
      input_desc = fmt::format("The tool's whole input, as free-form text in this {} grammar:\n{}",
                               syntax, definition);
    }
  }
  if (!desc.empty()) f.description = std::move(desc);
  std::string params(kCustomInputSchemaHead);
  json::write_string(input_desc, params);
  params.append(kCustomInputSchemaTail);
  f.parameters = std::move(params);
  return true;
}

bool Translator::tool_choice(dom::element e) {
  echo_tool_choice_ = raw(e);
  if (!has_tools_) return true;
  auto& choice = out_.request.tool_choice;
  if (e.is_string()) {
    const std::string_view mode = e.get_string().value_unsafe();
    if (mode != "auto" && mode != "none" && mode != "required")
      return invalid_value(mode, "'none', 'auto', and 'required'");
    choice.emplace().value.emplace<std::string>(mode);
    return true;
  }
  if (!e.is_object()) return invalid_type(e, "a string or an object");
  std::string_view type;
  if (!need_string(e, "type", type)) return false;
  if (type == "function" || type == "custom") {
    std::string_view name;
    if (!need_string(e, "name", name)) return false;
    auto& obj = choice.emplace().value.emplace<chat::ToolChoiceObject>();
    obj.type = "function";
    obj.function.emplace().name.assign(name);
    return true;
  }
  if (type == "allowed_tools") {
    // The mode alone: a chat upstream need not know allowed_tools.
    const std::string_view mode = str(e, "mode").value_or("auto");
    choice.emplace().value.emplace<std::string>(mode == "required" ? "required" : "auto");
    return true;
  }
  // A hosted tool, which the chat model is not offered.
  leave_out(fmt::format("tool_choice {}", type));
  return true;
}

bool Translator::reasoning(dom::element e) {
  if (!e.is_object()) return invalid_type(e, "an object");
  echo_reasoning_ = raw(e);
  if (auto effort = member(e, "effort")) {
    At at(*this, "effort");
    std::string_view s;
    if (!get_string(*effort, s)) return false;
    extra("reasoning_effort", quoted(s));
  }
  return true;
}

// text.format becomes chat's response_format (a JSON schema nests under "json_schema" there);
// text.verbosity is chat's verbosity.
bool Translator::text(dom::element e) {
  if (!e.is_object()) return invalid_type(e, "an object");
  echo_text_ = raw(e);
  if (auto format = member(e, "format")) {
    At at(*this, "format");
    if (!format->is_object()) return invalid_type(*format, "an object");
    std::string_view type;
    if (!need_string(*format, "type", type)) return false;
    if (type == "json_object") {
      extra("response_format", R"({"type":"json_object"})");
    } else if (type == "json_schema") {
      std::string rf = R"({"type":"json_schema","json_schema":{)";
      bool first = true;
      const dom::object members = format->get_object().value_unsafe();
      for (const dom::key_value_pair& kv : members) {
        if (kv.key == "type") continue;
        key(rf, kv.key, first);
        write_minified(kv.value, rf);
        first = false;
      }
      rf += "}}";
      extra("response_format", std::move(rf));
    } else if (type != "text") {
      At at_type(*this, "type");
      return invalid_value(type, "'text', 'json_object', and 'json_schema'");
    }
  }
  if (auto v = member(e, "verbosity")) {
    At at(*this, "verbosity");
    std::string_view s;
    if (!get_string(*v, s)) return false;
    extra("verbosity", quoted(s));
  }
  return true;
}

std::string Translator::echo() const {
  std::string s;
  s.reserve(256 + echo_instructions_.size() + echo_tools_.size());
  key(s, "instructions", true);
  s += echo_instructions_;
  key(s, "max_output_tokens");
  s += echo_max_output_tokens_;
  key(s, "parallel_tool_calls");
  s += echo_parallel_;
  s += R"(,"previous_response_id":null)";
  if (!echo_prompt_cache_key_.empty()) {
    key(s, "prompt_cache_key");
    s += echo_prompt_cache_key_;
  }
  key(s, "reasoning");
  s += echo_reasoning_;
  if (!echo_service_tier_.empty()) {
    key(s, "service_tier");
    s += echo_service_tier_;
  }
  s += R"(,"store":false)";
  key(s, "temperature");
  s += echo_temperature_;
  key(s, "text");
  s += echo_text_;
  key(s, "tool_choice");
  s += echo_tool_choice_;
  key(s, "tools");
  s += echo_tools_;
  key(s, "top_p");
  s += echo_top_p_;
  key(s, "truncation");
  s += echo_truncation_;
  key(s, "user");
  s += echo_user_;
  key(s, "metadata");
  s += echo_metadata_;
  return s;
}

}  // namespace

bool Context::is_custom_tool(std::string_view name) const {
  return std::find(custom_tools.begin(), custom_tools.end(), name) != custom_tools.end();
}

std::pair<std::string_view, std::string_view> Context::split_name(
    std::string_view chat_name) const {
  for (const auto& [name, ns_len] : namespaced) {
    if (name == chat_name)
      return {chat_name.substr(0, ns_len), chat_name.substr(ns_len + kNamespaceSep.size())};
  }
  return {{}, chat_name};
}

Result<ChatTranslation, ApiError> to_chat(std::string_view body) {
  dom::element root;
  if (parse(outer_parser(), body, root)) {
    return unexpected(ApiError{
        400,
        "We could not parse the JSON body of your request. The API expects a JSON payload, but "
        "what was sent was not valid JSON.",
        {},
        {}});
  }
  return Translator().run(root);
}

}  // namespace velmoran::api::responses
