// A small JSON document model for what the service writes itself (health, models list, statistics,
// error bodies): compact output, object keys in ascending byte order, non-ASCII as UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmoran::json {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, i.e. as unsigned bytes: ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Appends the compact JSON text of `v` to `out`.
void write(const Value& v, std::string& out);
std::string to_string(const Value& v);

// Appends `s` as a JSON string literal: quotes, backslashes and control characters escaped,
// everything else (including non-ASCII UTF-8) as is.
void write_string(std::string_view s, std::string& out);

// Appends `d` as a JSON number in the shortest form that reads back to the same double (what a
// client sent, as JSON readers see it: 0.7 stays 0.7, 1 stays 1); a non-finite one, which JSON
// cannot carry, as null.
void write_number(double d, std::string& out);

}  // namespace velmoran::json
