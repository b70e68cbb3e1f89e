#include "json/value.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoran::json {

namespace {

// The second character of a two-character escape, or 0 for the \u00XX form; only read for bytes
// that need escaping.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Bit k set when byte k of the sixteen at `p` needs escaping: exact, so each set bit is one escape.
unsigned escape_mask16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // Unsigned v <= 0x1f exactly when max(v, 0x1f) is 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
#else
  unsigned m = 0;
  for (unsigned k = 0; k < 16; ++k) {
    if (needs_escape(static_cast<unsigned char>(p[k]))) m |= 1u << k;
  }
  return m;
#endif
}

// Writes the escape of `c` at `w`; returns the end.
char* write_escape(char* w, unsigned char c) {
  w[0] = '\\';
  if (const char e = kShortEscape[c]; e != 0) {
    w[1] = e;
    return w + 2;
  }
  constexpr char kHex[] = "0123456789abcdef";
  w[1] = 'u';
  w[2] = '0';
  w[3] = '0';
  w[4] = kHex[c >> 4];
  w[5] = kHex[c & 0xF];
  return w + 6;
}

}  // namespace

// Request bodies are mostly text, code with an escape every few dozen bytes, and this is the chat
// encoder's hot loop. Sixteen bytes are copied and classified at once; at an escape the copy stops
// there, the escape is written, and the next sixteen start after it. Output gathers in a stack
// buffer that reaches `out` in few appends.
void write_string(std::string_view s, std::string& out) {
  constexpr std::size_t kFlushAt = 4096;
  // Room past kFlushAt for one more block or escape, and the closing quote.
  char buf[kFlushAt + 32];
  char* w = buf;
  const auto flush_if_full = [&] {
    if (w >= buf + kFlushAt) {
      out.append(buf, static_cast<std::size_t>(w - buf));
      w = buf;
    }
  };
  *w++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (end - p >= 16) {
    flush_if_full();
    std::memcpy(w, p, 16);
    const unsigned m = escape_mask16(p);
    if (m == 0) {
      w += 16;
      p += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(std::countr_zero(m));
    w += k;
    p += k;
    w = write_escape(w, static_cast<unsigned char>(*p++));
  }
  while (p < end) {
    flush_if_full();
    const auto c = static_cast<unsigned char>(*p++);
    if (needs_escape(c)) {
      w = write_escape(w, c);
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  *w++ = '"';
  out.append(buf, static_cast<std::size_t>(w - buf));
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
  void operator()(double d) const { write_number(d, out); }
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

namespace {
// Most numbers in requests are short decimals (a temperature of 0.2). Those are written from their
// digits, as the shortest form would write them, without its general search; false for any other
// number. A decimal of k places names d when d times 10^k is an integer m and m / 10^k gives d
// back: both are exact doubles, so the quotient is the correctly rounded value of that decimal,
// which is what a reader makes of it.
bool write_short_decimal(double d, std::string& out) {
  constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  if (!(std::fabs(d) < 1e9) || (d == 0 && std::signbit(d))) return false;
  for (std::size_t k = 0; k < std::size(kScale); ++k) {
    const double m = d * kScale[k];
    if (m != std::trunc(m) || m / kScale[k] != d) continue;
    auto digits = static_cast<std::uint64_t>(std::fabs(m));
    // The same decimal with fewer places (d times 10^k can round to a multiple of ten).
    std::size_t places = k;
    for (; places > 0 && digits % 10 == 0; --places) digits /= 10;
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, digits).ptr;
    const auto n = static_cast<std::size_t>(end - buf);
    std::size_t zeros = 0;  // trailing
    while (zeros + 1 < n && buf[n - 1 - zeros] == '0') ++zeros;
    const std::size_t significant = n - zeros;
    // The shortest form takes the exponent form when it is shorter ("1e-04", "1e+06"): d is
    // below 1e9 and has at most four places, so its exponent has two digits.
    const std::size_t fixed = places < n ? n + (places > 0) : places + 2;
    const std::size_t exponent_form = significant + (significant > 1) + 4;
    if (digits != 0 && exponent_form < fixed) return false;
    if (m < 0) out.push_back('-');
    if (places == 0) {
      out.append(buf, n);
    } else if (places < n) {
      out.append(buf, n - places);
      out.push_back('.');
      out.append(buf + n - places, places);
    } else {
      out += "0.";
      out.append(places - n, '0');
      out.append(buf, n);
    }
    return true;
  }
  return false;
}
}  // namespace

void write_number(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (write_short_decimal(d, out)) return;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // The shortest form of a large double can be a plain integer (4.4444444444444446e20 comes out
  // as 444444444444444459008), which JSON readers that keep integers in 64 bits refuse; beyond
  // that range the exponent form says the same double.
  constexpr double kIntegerRange = 9223372036854775808.0;  // 2^63
  if (std::fabs(d) >= kIntegerRange &&
      std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)).find_first_of(".e") ==
          std::string_view::npos) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, res.ptr);
}

}  // namespace velmoran::json
