#include <charconv>
#include <cstdint>

#include "chat/types.hpp"
#include "json/value.hpp"

namespace velmoran::chat {

namespace {

using json::write_number;
using json::write_string;

// The 4 stands for the comma, the two key quotes and the colon. Key `seed` with value `42` counts
// 4 + 2 + 4 = 10, the exact length of `,"seed":42`.
std::size_t extra_size(const Extra& extra) {
  std::size_t n = 0;
  for (const auto& [k, v] : extra) n += k.size() + v.size() + 4;
  return n;
}

// A generous guess of the encoded size, so one reservation serves the whole body.
std::size_t estimate(const ChatCompletionRequest& r) {
  // The starting 256 also has to absorb what is not counted below, such as `stop`, `tool_choice`
  // and the numeric settings. An estimate that is too low only costs a reallocation, since the
  // string still grows on append.
  std::size_t n = 256 + r.model.size();
  for (const auto& m : r.messages) {
    n += 64;
    if (const auto* s = std::get_if<std::string>(&m.content.value)) {
      n += s->size();
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.value)) {
      for (const auto& p : *parts) {
        n += 48;
        if (const auto* t = std::get_if<TextPart>(&p)) {
          n += t->text.size() + extra_size(t->extra);
        } else if (const auto* i = std::get_if<ImagePart>(&p)) {
          n += i->image_url.url.size() + extra_size(i->extra) + extra_size(i->image_url.extra);
        } else {
          n += std::get<OtherPart>(p).json.size();
        }
      }
    }
    n += extra_size(m.extra);
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls)
        n += 64 + c.id.size() + c.function.name.size() + c.function.arguments.size() +
             extra_size(c.extra) + extra_size(c.function.extra);
    }
  }
  if (r.tools) {
    for (const auto& t : *r.tools) {
      n += 64 + extra_size(t.extra);
      if (t.function) {
        n += t.function->name.size() + t.function->description.value_or("").size() +
             t.function->parameters.value_or("").size() + extra_size(t.function->extra);
      }
    }
  }
  n += extra_size(r.extra);
  // Room for escapes.
  return n + n / 16;
}

void write_u32(std::uint32_t v, std::string& out) {
  // The largest 32-bit value, 4294967295, has ten digits.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The entries of `extra`, each after a comma unless `opens` says they open the object.
void write_extra(const Extra& extra, std::string& out, bool opens = false) {
  for (const auto& [k, v] : extra) {
    if (!opens) out.push_back(',');
    opens = false;
    write_string(k, out);
    out.push_back(':');
    // The value is appended verbatim, so it must already be one complete JSON value; a string has
    // to bring its own quotes. Only the key is passed through write_string.
    out.append(v);
  }
}

// The callback must append exactly one value per item, because the commas and brackets are written
// here. An empty vector gives `[]`.
template <class T, class F>
void write_array(const std::vector<T>& items, std::string& out, F&& write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(item);
  }
  out.push_back(']');
}

// Expects a string or a list of parts. The empty alternative must be filtered out first, as
// write_message does, because std::get would throw on it.
void write_content(const MessageContent& c, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&c.value)) {
    write_string(*s, out);
    return;
  }
  write_array(std::get<std::vector<ContentPart>>(c.value), out, [&](const ContentPart& p) {
    if (const auto* t = std::get_if<TextPart>(&p)) {
      out.append(R"({"type":"text","text":)");
      write_string(t->text, out);
      write_extra(t->extra, out);
    } else if (const auto* i = std::get_if<ImagePart>(&p)) {
      const ImageUrl& img = i->image_url;
      out.append(R"({"type":"image_url","image_url":{"url":)");
      write_string(img.url, out);
      if (img.detail) {
        out.append(R"(,"detail":)");
        write_string(*img.detail, out);
      }
      write_extra(img.extra, out);
      out.push_back('}');
      // The inner brace is closed just above, so these entries belong to the part itself, while
      // those of `img.extra` went inside `image_url`.
      write_extra(i->extra, out);
    } else {
      out.append(std::get<OtherPart>(p).json);
      // The stored text is a whole object with its own closing brace, so this leaves the lambda
      // before the shared one is added.
      return;
    }
    out.push_back('}');
  });
}

void write_tool_call(const ToolCall& c, std::string& out) {
  out.append(R"({"id":)");
  write_string(c.id, out);
  out.append(R"(,"type":)");
  write_string(c.type, out);
  out.append(R"(,"function":{"name":)");
  write_string(c.function.name, out);
  out.append(R"(,"arguments":)");
  // Arguments travel as a JSON string holding JSON, not as a nested object: `{"a":1}` goes out as
  // `"{\"a\":1}"`.
  write_string(c.function.arguments, out);
  write_extra(c.function.extra, out);
  out.push_back('}');
  write_extra(c.extra, out);
  out.push_back('}');
}

void write_message(const ChatMessage& m, std::string& out) {
  out.append(R"({"role":")");
  out.append(role_text(m.role));
  out.push_back('"');
  // Unset content drops the key altogether, whereas an empty string is still written as
  // `"content":""`.
  if (!std::holds_alternative<std::monostate>(m.content.value)) {
    out.append(R"(,"content":)");
    write_content(m.content, out);
  }
  if (m.name) {
    out.append(R"(,"name":)");
    write_string(*m.name, out);
  }
  if (m.tool_call_id) {
    out.append(R"(,"tool_call_id":)");
    write_string(*m.tool_call_id, out);
  }
  if (m.tool_calls) {
    out.append(R"(,"tool_calls":)");
    write_array(*m.tool_calls, out, [&](const ToolCall& c) { write_tool_call(c, out); });
  }
  write_extra(m.extra, out);
  out.push_back('}');
}

void write_tool(const Tool& t, std::string& out) {
  out.append(R"({"type":)");
  write_string(t.type, out);
  if (t.function) {
    const ToolFunction& f = *t.function;
    out.append(R"(,"function":{"name":)");
    write_string(f.name, out);
    if (f.description) {
      out.append(R"(,"description":)");
      write_string(*f.description, out);
    }
    if (f.parameters) {
      out.append(R"(,"parameters":)");
      // Already JSON text, so it is spliced in as an object and not quoted like the description.
      out.append(*f.parameters);
    }
    write_extra(f.extra, out);
    out.push_back('}');
  }
  write_extra(t.extra, out);
  out.push_back('}');
}

void write_tools(const std::vector<Tool>& tools, std::string& out) {
  write_array(tools, out, [&](const Tool& t) { write_tool(t, out); });
}

void write_tool_choice(const ToolChoice& c, std::string& out) {
  if (const auto* mode = std::get_if<std::string>(&c.value)) {
    write_string(*mode, out);
    return;
  }
  const auto& obj = std::get<ToolChoiceObject>(c.value);
  out.append(R"({"type":)");
  write_string(obj.type, out);
  if (obj.function) {
    out.append(R"(,"function":{"name":)");
    write_string(obj.function->name, out);
    write_extra(obj.function->extra, out);
    out.push_back('}');
  }
  write_extra(obj.extra, out);
  out.push_back('}');
}

void write_stream_options(const StreamOptions& o, std::string& out) {
  out.push_back('{');
  if (o.include_usage)
    out.append(*o.include_usage ? R"("include_usage":true)" : R"("include_usage":false)");
  // This is the one object with no mandatory first member. When include_usage is unset, the first
  // extra entry must go without a comma, giving `{"a":1,"b":2}`; with no extras either, the result
  // is `{}`.
  write_extra(o.extra, out, !o.include_usage);
  out.push_back('}');
}

void write_stop(const Stop& s, std::string& out) {
  if (const auto* one = std::get_if<std::string>(&s.value)) {
    write_string(*one, out);
    return;
  }
  write_array(std::get<std::vector<std::string>>(s.value), out,
              [&](const std::string& item) { write_string(item, out); });
}

}  // namespace

void encode_request(const ChatCompletionRequest& r, std::string& out) {
  // Text already in `out` is kept and the body goes after it, hence the reservation on top of the
  // current size.
  out.reserve(out.size() + estimate(r));
  out.append(R"({"model":)");
  write_string(r.model, out);
  out.append(R"(,"messages":)");
  write_array(r.messages, out, [&](const ChatMessage& m) { write_message(m, out); });
  if (r.temperature) {
    out.append(R"(,"temperature":)");
    write_number(*r.temperature, out);
  }
  if (r.top_p) {
    out.append(R"(,"top_p":)");
    write_number(*r.top_p, out);
  }
  if (r.max_tokens) {
    out.append(R"(,"max_tokens":)");
    write_u32(*r.max_tokens, out);
  }
  if (r.stream) out.append(*r.stream ? R"(,"stream":true)" : R"(,"stream":false)");
  if (r.stream_options) {
    out.append(R"(,"stream_options":)");
    write_stream_options(*r.stream_options, out);
  }
  if (r.tools) {
    out.append(R"(,"tools":)");
    write_tools(*r.tools, out);
  }
  if (r.tool_choice) {
    out.append(R"(,"tool_choice":)");
    write_tool_choice(*r.tool_choice, out);
  }
  if (r.stop) {
    out.append(R"(,"stop":)");
    write_stop(*r.stop, out);
  }
  write_extra(r.extra, out);
  out.push_back('}');
}

std::string encode_request(const ChatCompletionRequest& r) {
  std::string out;
  encode_request(r, out);
  return out;
}

// Measures by really encoding into a scratch string, so the count includes escapes and matches
// what encode_request emits for the array, without the `"tools":` key. Absent tools count 0, but
// an empty list counts 2 for `[]`.
std::size_t encoded_tools_size(const ChatCompletionRequest& r) {
  if (!r.tools) return 0;
  std::string out;
  write_tools(*r.tools, out);
  return out.size();
}

}  // namespace velmoran::chat
