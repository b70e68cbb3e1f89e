#include "json/value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velmoran::json {
namespace {

TEST(WriteString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL needs no escape
      {"/path/", R"("/path/")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"end\\", R"("end\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "prefix:";
    write_string(c.in, out);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

// Long strings pass through the writer's staging buffer in pieces: escapes and clean runs that
// straddle its edges, and runs longer than it, must come out as a plain byte-by-byte escaper
// writes them.
TEST(WriteString, LongStringsMatchAByteByByteEscaper) {
  const auto reference = [](std::string_view s) {
    std::string r = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          r += "\\\"";
          break;
        case '\\':
          r += "\\\\";
          break;
        case '\n':
          r += "\\n";
          break;
        case '\r':
          r += "\\r";
          break;
        case '\t':
          r += "\\t";
          break;
        case '\b':
          r += "\\b";
          break;
        case '\f':
          r += "\\f";
          break;
        default:
          if (c < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            r += "\\u00";
            r += kHex[c >> 4];
            r += kHex[c & 0xF];
          } else {
            r += ch;
          }
      }
    }
    return r + "\"";
  };
  struct Case {
    const char* what;
    std::string in;
  };
  std::string dense;
  for (int i = 0; i < 3000; ++i) dense += (i % 3 == 0) ? "\x01" : (i % 3 == 1) ? "\"" : "ab";
  std::string code;
  for (int i = 0; i < 400; ++i) code += "    if (x == \"y\") {\n\treturn \"\\\\\";\n}\n";
  const Case cases[] = {
      {"escape-dense text across many buffer edges", dense},
      {"code with quotes, backslashes and line breaks", code},
      {"a clean run longer than the buffer", std::string(10000, 'x')},
      {"a long run between escapes", "\n" + std::string(4094, 'y') + "\n" + std::string(9000, 'z')},
      {"escapes only", std::string(5000, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "prefix:";
    write_string(c.in, out);
    EXPECT_EQ(out, "prefix:" + reference(c.in));
  }
}

TEST(Write, ObjectKeysComeOutInAscendingByteOrder) {
  Object o;
  o.emplace("b", 1);
  o.emplace("\u00e9", 2);
  o.emplace("a", 3);
  o.emplace("B", 4);
  o.emplace("", 5);
  o.emplace("a_b", 6);
  o.emplace("ab", 7);
  EXPECT_EQ(to_string(o), "{\"\":5,\"B\":4,\"a\":3,\"a_b\":6,\"ab\":7,\"b\":1,\"\u00e9\":2}");
}

TEST(Write, NestedValuesAreCompact) {
  const Value v = Object{
      {"list", Array{Value(nullptr), true, false, "s", Array{}, Object{}}},
      {"obj", Object{{"k", Object{{"z", 1}, {"y", Array{1, 2}}}}}},
  };
  EXPECT_EQ(to_string(v), R"({"list":[null,true,false,"s",[],{}],"obj":{"k":{"y":[1,2],"z":1}}})");
}

TEST(Write, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(0), "0"},
      {Value(-1), "-1"},
      {Value(std::uint64_t{0}), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(7u), "7"},
      {Value(1.5), "1.5"},
      {Value(-0.25), "-0.25"},
      {Value(0.1), "0.1"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.v), c.want);
}

// Short decimals take a quicker path than other numbers; every number must still come out as the
// shortest form writes it.
TEST(WriteNumber, SameTextAsTheShortestForm) {
  std::vector<double> values = {-0.0, 1e8, 1e9, 999999999.5, 100000, 10000, 0.001, 0.0001,
                                0.0005, 0.0012, 1.0 / 3, 0.1 + 0.2, 5e-324, 123456789.1234};
  for (int k = 0; k <= 5; ++k) {
    for (int i = -20000; i <= 20000; i += (i > -100 && i < 100) ? 1 : 7) {
      values.push_back(std::strtod((std::to_string(i) + "e-" + std::to_string(k)).c_str(), nullptr));
    }
  }
  for (std::uint64_t v = 1; v < 2'000'000'000; v = v * 3 + 1) values.push_back(double(v));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(std::bit_cast<double>(rng()));
    values.push_back(static_cast<double>(rng() % 100000000) / 10000.0);
  }
  for (const double d : values) {
    if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) continue;
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    std::string got;
    write_number(d, got);
    ASSERT_EQ(got, std::string(buf, end)) << std::hexfloat << d;
  }
}

TEST(Write, StringsFromEveryConstructorAreEscaped) {
  const std::string s = "q\"";
  EXPECT_EQ(to_string(Value(s)), R"("q\"")");
  EXPECT_EQ(to_string(Value(std::string_view(s))), R"("q\"")");
  EXPECT_EQ(to_string(Value("q\"")), R"("q\"")");
  EXPECT_EQ(to_string(Object{{"k\n", "v"}}), R"({"k\n":"v"})");
}

TEST(Write, AppendsToExistingText) {
  std::string out = "x=";
  write(Value(Array{1, "a"}), out);
  EXPECT_EQ(out, R"(x=[1,"a"])");
}

}  // namespace
}  // namespace velmoran::json
