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

// The usual JSON writers' layout for a 32-bit float: its shortest digits; "1.0" rather than "1" so
// the value still reads as a float; plain decimals from 1e-6 up to 13 integer digits, else "1e-7"
// or "1.5e20" (no plus sign, no padded exponent).
void write_float(float f, std::string& out) {
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exp10 = 0;
  const char* exp_begin = text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0);
  std::from_chars(exp_begin, text.data() + text.size(), exp10);
  char digits[16];
  int length = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  const std::string_view d(digits, static_cast<std::size_t>(length));
  const int k = exp10 - (length - 1);  // the value is d x 10^k
  const int kk = exp10 + 1;            // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 13) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d.substr(0, 1);
    if (length > 1) {
      out.push_back('.');
      out += d.substr(1);
    }
    out.push_back('e');
    fmt::format_to(std::back_inserter(out), "{}", kk - 1);
  }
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
