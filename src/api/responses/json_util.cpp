#include "api/responses/json_util.hpp"

#include <charconv>
#include <cstdint>
#include <random>

#include "json/value.hpp"

namespace velmoran::api::responses::detail {

namespace {

// Sanitizers rightly object to reading past a buffer's end, so they get the copy.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Whether SIMDJSON_PADDING bytes past the end can be read without leaving the text's last page:
// simdjson only reads the padding, whatever it holds.
bool padding_readable(std::string_view text) {
  if (kSanitized || text.empty()) return false;
  constexpr std::uintptr_t kPage = 4096;
  const auto last = reinterpret_cast<std::uintptr_t>(text.data()) + text.size() - 1;
  return last / kPage == (last + simdjson::SIMDJSON_PADDING) / kPage;
}

}  // namespace

dom::parser& outer_parser() {
  thread_local dom::parser p;
  return p;
}

dom::parser& inner_parser() {
  thread_local dom::parser p;
  return p;
}

simdjson::error_code parse(dom::parser& parser, std::string_view text, dom::element& root) {
  return parser.parse(text.data(), text.size(), !padding_readable(text)).get(root);
}

simdjson::error_code parse_buffer(dom::parser& parser, std::string& buf, dom::element& root) {
  if (kSanitized) return parser.parse(buf.data(), buf.size(), true).get(root);
  if (buf.capacity() < buf.size() + simdjson::SIMDJSON_PADDING)
    buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
  return parser.parse(buf.data(), buf.size(), false).get(root);
}

std::optional<dom::element> member(dom::element e, std::string_view key) {
  dom::element v;
  if (e.at_key(key).get(v) || v.is_null()) return std::nullopt;
  return v;
}

std::optional<std::string_view> str(dom::element e, std::string_view key) {
  std::string_view s;
  if (e.at_key(key).get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> u64(dom::element e, std::string_view key) {
  std::uint64_t v = 0;
  if (e.at_key(key).get_uint64().get(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> i64(dom::element e, std::string_view key) {
  std::int64_t v = 0;
  if (e.at_key(key).get_int64().get(v)) return std::nullopt;
  return v;
}

std::optional<dom::object> obj(dom::element e, std::string_view key) {
  dom::object o;
  if (e.at_key(key).get_object().get(o)) return std::nullopt;
  return o;
}

std::optional<dom::array> arr(dom::element e, std::string_view key) {
  dom::array a;
  if (e.at_key(key).get_array().get(a)) return std::nullopt;
  return a;
}

void key(std::string& out, std::string_view k, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void write_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::int64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_escaped(std::string_view s, std::string& out) {
  const std::size_t start = out.size();
  json::write_string(s, out);
  out.pop_back();
  out.erase(start, 1);
}

void write_minified(dom::element e, std::string& out) {
  out.append(simdjson::minify(e));
}

std::string random_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  constexpr char kHex[] = "0123456789abcdef";
  std::string id(24, '0');
  std::uint64_t a = gen();
  std::uint64_t b = gen();
  for (std::size_t i = 0; i < 16; ++i, a >>= 4) id[i] = kHex[a & 0xF];
  for (std::size_t i = 16; i < 24; ++i, b >>= 4) id[i] = kHex[b & 0xF];
  return id;
}

}  // namespace velmoran::api::responses::detail
