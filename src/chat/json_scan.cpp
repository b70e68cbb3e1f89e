/*
 * Checks JSON text for syntax faults and maps places in a document to byte offsets and line and
 * column text. Checker is a recursive-descent pass that builds no values; it stops at the first
 * fault and records its offset and message. Walker does no checking and just skips over values, so
 * locate should be given text that find_syntax_fault has already passed. Offsets from either route
 * can go to position_suffix, which turns them into the tail of an error message.
 */
#include "chat/json_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace velmoran::chat::detail {

namespace {

// The same nesting limit as simdjson's DOM parser.
constexpr int kMaxDepth = 1024;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All methods share the cursor `i_` and move it forward only. Each returns true with the cursor
// just past what it consumed, or false once fail has filled in the fault; callers must then return
// false at once, or a later fail would overwrite the first fault.
class Checker {
 public:
  Checker(std::string_view t, SyntaxFault& f) : t_(t), f_(f) {}

  bool document() {
    if (!value(0)) return false;
    ws();
    if (i_ < t_.size()) return fail(i_, "trailing characters");
    return true;
  }

 private:
  bool fail(std::size_t at, std::string_view msg) {
    f_.offset = at;
    f_.message = msg;
    return false;
  }
  bool eof() const { return i_ >= t_.size(); }
  // Does no bounds check, so eof() must be ruled out before every call.
  char cur() const { return t_[i_]; }
  void ws() {
    while (!eof() && is_ws(cur())) ++i_;
  }

  bool value(int depth) {
    ws();
    if (eof()) return fail(i_, "EOF while parsing a value");
    switch (cur()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (cur() == '-' || is_digit(cur())) return number();
        return fail(i_, "expected value");
    }
  }

  bool object(int depth) {
    // The outermost container has depth 0, so 1024 nested containers pass and the 1025th is
    // refused. The limit also bounds the recursion through value, object and array.
    if (depth >= kMaxDepth) return fail(i_, "recursion limit exceeded");
    ++i_;
    ws();
    if (!eof() && cur() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      if (eof()) return fail(i_, "EOF while parsing an object");
      if (cur() != '"') return fail(i_, "key must be a string");
      if (!string()) return false;
      ws();
      if (eof()) return fail(i_, "EOF while parsing an object");
      if (cur() != ':') return fail(i_, "expected `:`");
      ++i_;
      if (!value(depth + 1)) return false;
      ws();
      if (eof()) return fail(i_, "EOF while parsing an object");
      if (cur() == '}') {
        ++i_;
        return true;
      }
      if (cur() != ',') return fail(i_, "expected `,` or `}`");
      ++i_;
      ws();
      // Looked for here so that `{"a":1,}` is reported as a trailing comma; the next round would
      // otherwise call it a key that is not a string.
      if (!eof() && cur() == '}') return fail(i_, "trailing comma");
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return fail(i_, "recursion limit exceeded");
    ++i_;
    ws();
    if (!eof() && cur() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      ws();
      if (eof()) return fail(i_, "EOF while parsing a list");
      if (cur() == ']') {
        ++i_;
        return true;
      }
      if (cur() != ',') return fail(i_, "expected `,` or `]`");
      ++i_;
      ws();
      if (!eof() && cur() == ']') return fail(i_, "trailing comma");
    }
  }

  // Does not look at what follows the word. For `truex` it succeeds and leaves the cursor on `x`,
  // which the caller then rejects, at top level as trailing characters.
  bool literal(std::string_view word) {
    for (char w : word) {
      if (eof()) return fail(i_, "EOF while parsing a value");
      if (cur() != w) return fail(i_, "expected ident");
      ++i_;
    }
    return true;
  }

  // Reads four hex digits after "\u"; -1 with the fault set when they are not there.
  long hex4() {
    long cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) {
        fail(i_, "EOF while parsing a string");
        return -1;
      }
      const int h = hex_value(cur());
      if (h < 0) {
        fail(i_, "invalid escape");
        return -1;
      }
      cp = cp * 16 + h;
      ++i_;
    }
    return cp;
  }

  bool escape() {
    const std::size_t at = i_;  // the backslash
    ++i_;
    if (eof()) return fail(i_, "EOF while parsing a string");
    const char e = cur();
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      ++i_;
      return true;
    }
    if (e != 'u') return fail(i_, "invalid escape");
    ++i_;
    const long cp = hex4();
    if (cp < 0) return false;
    // A low surrogate has no meaning without a high one before it. The fault points at the
    // backslash, not at the digits already consumed.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "invalid unicode code point");
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    if (t_.substr(i_, 2) != "\\u") return fail(i_, "lone leading surrogate in hex escape");
    i_ += 2;
    const long low = hex4();
    if (low < 0) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone leading surrogate in hex escape");
    return true;
  }

  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8() {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    // Bounds for the second byte only, narrowed below for four lead bytes; later bytes always use
    // 80 to BF. After E0, a second byte under A0 would be overlong; after ED, one above 9F would
    // encode a surrogate, so ED A0 80 (U+D800) fails. F0 and F4 get the same treatment for
    // overlong forms and for values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fail(i_, "invalid unicode code point");
    }
    // Must come before b(1), which reads the text unchecked.
    if (i_ + len > t_.size()) return fail(i_, "invalid unicode code point");
    if (b(1) < lo || b(1) > hi) return fail(i_, "invalid unicode code point");
    for (std::size_t k = 2; k < len; ++k) {
      if (b(k) < 0x80 || b(k) > 0xBF) return fail(i_, "invalid unicode code point");
    }
    i_ += len;
    return true;
  }

  bool string() {
    ++i_;
    for (;;) {
      if (eof()) return fail(i_, "EOF while parsing a string");
      // Plain char may be signed, in which case bytes from 0x80 up would be negative and be taken
      // for control characters below.
      const auto c = static_cast<unsigned char>(cur());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++i_;
      }
    }
  }

  bool digits() {
    if (eof() || !is_digit(cur()))
      return fail(i_, eof() ? "EOF while parsing a value" : "invalid number");
    while (!eof() && is_digit(cur())) ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    const bool negative = cur() == '-';
    if (negative) ++i_;
    if (eof()) return fail(i_, "EOF while parsing a value");
    if (cur() == '0') {
      // A leading zero ends the integer part. In `01` the number is just `0`, and the caller then
      // faults on the `1`.
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (!eof() && cur() == '.') {
      integral = false;
      ++i_;
      if (!digits()) return false;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
      integral = false;
      ++i_;
      if (!eof() && (cur() == '+' || cur() == '-')) ++i_;
      if (!digits()) return false;
    }
    const std::string_view text = t_.substr(start, i_ - start);
    // Integers must fit 64 bits (signed when negative); other numbers a finite double.
    if (integral) {
      // from_chars does not accept a minus sign for an unsigned type, so the magnitude is parsed
      // alone and checked against 2^63. 18446744073709551615 and -9223372036854775808 pass; one
      // step further out, either fails.
      const std::string_view mag = negative ? text.substr(1) : text;
      std::uint64_t v = 0;
      const auto r = std::from_chars(mag.data(), mag.data() + mag.size(), v);
      if (r.ec != std::errc{} || (negative && v > (std::uint64_t{1} << 63))) {
        return fail(start, "number out of range");
      }
      return true;
    }
    // strtod needs a terminating null, which a view into the text does not have. `1e400` becomes
    // infinity and is refused, while `1e-400` underflows to a finite value and passes.
    const std::string copy(text);
    if (!std::isfinite(std::strtod(copy.c_str(), nullptr)))
      return fail(start, "number out of range");
    return true;
  }

  std::string_view t_;
  SyntaxFault& f_;
  std::size_t i_ = 0;
};

// Skipping helpers over text already known to be well-formed.
class Walker {
 public:
  explicit Walker(std::string_view t) : t_(t) {}

  std::size_t ws(std::size_t i) const {
    while (i < t_.size() && is_ws(t_[i])) ++i;
    return i;
  }
  std::size_t skip_string(std::size_t i) const {
    ++i;
    while (i < t_.size()) {
      if (t_[i] == '\\') {
        i += 2;
      } else if (t_[i] == '"') {
        return i + 1;
      } else {
        ++i;
      }
    }
    return i;
  }
  // One past the end of the value starting at `i`.
  std::size_t skip_value(std::size_t i) const {
    if (i >= t_.size()) return i;
    if (t_[i] == '"') return skip_string(i);
    if (t_[i] != '{' && t_[i] != '[') {
      while (i < t_.size() && !is_ws(t_[i]) && t_[i] != ',' && t_[i] != ']' && t_[i] != '}') ++i;
      return i;
    }
    // One counter serves both bracket kinds, which is enough because well-formed text pairs them
    // correctly. Strings are skipped whole, so the brace inside `{"a":"}"}` is not counted.
    std::size_t depth = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Start of the value of field `ordinal` of the object at `i`; its key's start in `key`.
  std::size_t field(std::size_t i, std::size_t ordinal, std::size_t& key) const {
    // Fields are found by position, not by name, so repeated keys stay distinct and none needs
    // decoding. In `{"a":1,"b":2}`, ordinal 1 sets `key` to 7 and returns 11.
    i = ws(i + 1);
    for (std::size_t k = 0;; ++k) {
      key = i;
      i = ws(skip_string(i));
      i = ws(i + 1);  // past ':'
      if (k == ordinal || i >= t_.size()) return i;
      i = ws(skip_value(i));
      i = ws(i + 1);  // past ','
    }
  }
  std::size_t element(std::size_t i, std::size_t ordinal) const {
    i = ws(i + 1);
    for (std::size_t k = 0; k < ordinal && i < t_.size(); ++k) {
      i = ws(skip_value(i));
      i = ws(i + 1);
    }
    return i;
  }

 private:
  std::string_view t_;
};

}  // namespace

// True means a fault was found, the reverse of what Checker reports. For well-formed text `fault`
// is left untouched.
bool find_syntax_fault(std::string_view text, SyntaxFault& fault) {
  return !Checker(text, fault).document();
}

std::size_t locate(std::string_view text, std::span<const Step> path, Anchor anchor,
                   std::size_t field) {
  const Walker w(text);
  std::size_t i = w.ws(0);
  std::size_t key = 0;
  for (const Step& s : path) {
    if (i >= text.size()) break;
    // The character at the current value decides whether the step counts fields or elements. The
    // key offset stored here is scratch; only the FieldKey case below uses it.
    i = text[i] == '{' ? w.field(i, s.ordinal, key) : w.element(i, s.ordinal);
  }
  if (i >= text.size()) return text.size();
  switch (anchor) {
    case Anchor::ValueStart:
      return i;
    case Anchor::ValueEnd:
      // Gives the value's last byte, not the one after it: for the 12 in `{"a":12}` the value
      // starts at 5, skip_value returns 7 and the result is 6. The max keeps the result from
      // falling before the start.
      return std::max(i, w.skip_value(i) - 1);
    case Anchor::FieldKey:
      // Needs the path to end at an object, since `field` counts that object's members. Only the
      // key offset is wanted, so the returned value offset is dropped.
      w.field(i, field, key);
      return key;
  }
  return i;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset + 1 : offset - nl;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace velmoran::chat::detail
