#include "json/value.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmoran::json {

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

}  // namespace

// Steps over clean runs eight bytes at a time: request bodies are mostly long runs of text, and
// this is the chat encoder's hot loop.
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
