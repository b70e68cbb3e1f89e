#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "chat/types.hpp"

namespace velmoran::chat {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// High bit set in the lowest byte of `w` that is a control byte, a quote or a backslash (bytes
// above it may be flagged falsely, so only the lowest flag is trusted).
constexpr std::uint64_t needs_escape(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return ((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~w & kHigh;
}

// Escapes exactly as json::write_string does, but steps over clean runs eight bytes at a time:
// request bodies are mostly long runs of text, and this is the encoder's hot loop.
void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (const std::uint64_t m = needs_escape(w)) {
        i += static_cast<std::size_t>(std::countr_zero(m)) / 8;
        break;
      }
    }
    while (i < n) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++i;
    }
    if (i >= n) break;
    out.append(p + run, i - run);
    const auto c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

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
