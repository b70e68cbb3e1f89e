#include "json/value.hpp"

#include <charconv>
#include <cmath>

namespace velmoran::json {

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {
// The library stays free of a formatting dependency: std::to_chars gives the shortest form that
// reads back to the same value.
template <class T>
void append_number(T v, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

struct Writer {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t u) const { append_number(u, out); }
  void operator()(std::int64_t i) const { append_number(i, out); }
  void operator()(double d) const {
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    append_number(d, out);
  }
  void operator()(const std::string& s) const { write_string(s, out); }
  void operator()(const Array& a) const {
    out.push_back('[');
    bool first = true;
    for (const auto& v : a) {
      if (!first) out.push_back(',');
      first = false;
      write(v, out);
    }
    out.push_back(']');
  }
  void operator()(const Object& o) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out.push_back(',');
      first = false;
      write_string(k, out);
      out.push_back(':');
      write(v, out);
    }
    out.push_back('}');
  }
};
}  // namespace

void write(const Value& v, std::string& out) {
  std::visit(Writer{out}, v.storage());
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace velmoran::json
