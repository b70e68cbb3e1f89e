// Reading with simdjson's DOM and writing compact JSON by hand, shared by the translators.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::api::responses::detail {

namespace dom = simdjson::dom;

// One parser per thread and role, so that a document can be read while another is parsed (the
// arguments of a call inside a completion). Parsing never suspends.
dom::parser& outer_parser();
dom::parser& inner_parser();

// Parses `text`, reading the padding past its end in place when that cannot leave its page.
simdjson::error_code parse(dom::parser& parser, std::string_view text, dom::element& root);
// Parses `buf` in place, growing its capacity to hold the padding first.
simdjson::error_code parse_buffer(dom::parser& parser, std::string& buf, dom::element& root);

// Member lookups that treat absence, null and a wrong type alike.
std::optional<std::string_view> str(dom::element e, std::string_view key);
std::optional<std::uint64_t> u64(dom::element e, std::string_view key);
std::optional<std::int64_t> i64(dom::element e, std::string_view key);
std::optional<dom::element> member(dom::element e, std::string_view key);  // present, not null
std::optional<dom::object> obj(dom::element e, std::string_view key);
std::optional<dom::array> arr(dom::element e, std::string_view key);

// `"key":` after a comma unless `first`.
void key(std::string& out, std::string_view k, bool first = false);
void write_u64(std::uint64_t v, std::string& out);
void write_i64(std::int64_t v, std::string& out);
// The shortest text that reads back as the same double.
// `s` escaped as inside a JSON string literal, without the quotes.
void write_escaped(std::string_view s, std::string& out);
// The element as compact JSON text.
void write_minified(dom::element e, std::string& out);

// 24 lowercase hex digits from a per-thread generator seeded once from the system.
std::string random_id();

}  // namespace velmoran::api::responses::detail
