#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "chat/types.hpp"
#include "json/value.hpp"

namespace velmoran::chat {

namespace {

using json::write_string;

// A generous guess of the encoded size, so one reservation serves the whole body.
std::size_t estimate(const ChatCompletionRequest& r) {
  std::size_t n = 256 + r.model.size();
  for (const auto& m : r.messages) {
    n += 64;
    if (const auto* s = std::get_if<std::string>(&m.content.value)) {
      n += s->size();
    } else {
      for (const auto& p : std::get<std::vector<ContentPart>>(m.content.value)) {
        n += 48;
        if (const auto* t = std::get_if<TextPart>(&p)) {
          n += t->text.size();
        } else {
          n += std::get<ImagePart>(p).image_url.url.size();
        }
      }
    }
    for (const auto& [k, v] : m.extra) n += k.size() + v.size() + 4;
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls)
        n += 64 + c.id.size() + c.function.name.size() + c.function.arguments.size();
    }
  }
  if (r.tools) {
    for (const auto& t : *r.tools)
      n += 64 + t.function.name.size() + t.function.description.size() +
           t.function.parameters.size();
  }
  for (const auto& [k, v] : r.extra) n += k.size() + v.size() + 4;
  // Room for escapes.
  return n + n / 16;
}

void write_float(float f, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{}", f);
}

void write_u32(std::uint32_t v, std::string& out) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_extra(const Extra& extra, std::string& out) {
  for (const auto& [k, v] : extra) {
    out.push_back(',');
    write_string(k, out);
    out.push_back(':');
    out.append(v);
  }
}

void write_content(const MessageContent& c, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&c.value)) {
    write_string(*s, out);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& p : std::get<std::vector<ContentPart>>(c.value)) {
    if (!first) out.push_back(',');
    first = false;
    if (const auto* t = std::get_if<TextPart>(&p)) {
      out.append(R"({"type":"text","text":)");
      write_string(t->text, out);
    } else {
      const ImageUrl& img = std::get<ImagePart>(p).image_url;
      out.append(R"({"type":"image_url","image_url":{"url":)");
      write_string(img.url, out);
      if (img.detail) {
        out.append(R"(,"detail":)");
        write_string(*img.detail, out);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void write_message(const ChatMessage& m, std::string& out) {
  out.append(R"({"role":")");
  out.append(role_text(m.role));
  out.append(R"(","content":)");
  write_content(m.content, out);
  if (m.name) {
    out.append(R"(,"name":)");
    write_string(*m.name, out);
  }
  if (m.tool_call_id) {
    out.append(R"(,"tool_call_id":)");
    write_string(*m.tool_call_id, out);
  }
  if (m.tool_calls) {
    out.append(R"(,"tool_calls":[)");
    bool first = true;
    for (const auto& c : *m.tool_calls) {
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"id":)");
      write_string(c.id, out);
      out.append(R"(,"type":)");
      write_string(c.type, out);
      out.append(R"(,"function":{"name":)");
      write_string(c.function.name, out);
      out.append(R"(,"arguments":)");
      write_string(c.function.arguments, out);
      out.append("}}");
    }
    out.push_back(']');
  }
  write_extra(m.extra, out);
  out.push_back('}');
}

}  // namespace

void encode_request(const ChatCompletionRequest& r, std::string& out) {
  out.reserve(out.size() + estimate(r));
  out.append(R"({"model":)");
  write_string(r.model, out);
  out.append(R"(,"messages":[)");
  bool first = true;
  for (const auto& m : r.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(m, out);
  }
  out.push_back(']');
  if (r.temperature) {
    out.append(R"(,"temperature":)");
    write_float(*r.temperature, out);
  }
  if (r.top_p) {
    out.append(R"(,"top_p":)");
    write_float(*r.top_p, out);
  }
  if (r.max_tokens) {
    out.append(R"(,"max_tokens":)");
    write_u32(*r.max_tokens, out);
  }
  if (r.stream) out.append(*r.stream ? R"(,"stream":true)" : R"(,"stream":false)");
  if (r.stream_options) {
    out.append(r.stream_options->include_usage ? R"(,"stream_options":{"include_usage":true})"
                                               : R"(,"stream_options":{"include_usage":false})");
  }
  if (r.tools) {
    out.append(R"(,"tools":[)");
    first = true;
    for (const auto& t : *r.tools) {
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"type":)");
      write_string(t.type, out);
      out.append(R"(,"function":{"name":)");
      write_string(t.function.name, out);
      out.append(R"(,"description":)");
      write_string(t.function.description, out);
      out.append(R"(,"parameters":)");
      out.append(t.function.parameters);
      out.append("}}");
    }
    out.push_back(']');
  }
  if (r.tool_choice) {
    out.append(R"(,"tool_choice":)");
    if (const auto* mode = std::get_if<std::string>(&r.tool_choice->value)) {
      write_string(*mode, out);
    } else {
      const auto& obj = std::get<ToolChoiceObject>(r.tool_choice->value);
      out.append(R"({"type":)");
      write_string(obj.type, out);
      out.append(R"(,"function":{"name":)");
      write_string(obj.function.name, out);
      out.append("}}");
    }
  }
  if (r.stop) {
    out.append(R"(,"stop":[)");
    first = true;
    for (const auto& s : *r.stop) {
      if (!first) out.push_back(',');
      first = false;
      write_string(s, out);
    }
    out.push_back(']');
  }
  write_extra(r.extra, out);
  out.push_back('}');
}

std::string encode_request(const ChatCompletionRequest& r) {
  std::string out;
  encode_request(r, out);
  return out;
}

}  // namespace velmoran::chat
