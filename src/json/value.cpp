#include "json/value.hpp"

#include <fmt/format.h>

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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {
struct Writer {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::uint64_t u) const { fmt::format_to(std::back_inserter(out), "{}", u); }
  void operator()(std::int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
  void operator()(double d) const {
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    fmt::format_to(std::back_inserter(out), "{}", d);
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

void write(const Value& v, std::string& out) { std::visit(Writer{out}, v.storage()); }

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace velmoran::json
