#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmoran::log {
namespace {

using namespace std::chrono;
using namespace std::literals;

// 2024-03-01T12:34:56.789012Z
const system_clock::time_point kTime =
    sys_days{year{2024} / March / 1} + hours{12} + minutes{34} + seconds{56} + microseconds{789012};

TEST(LineFormat, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(kTime), "2024-03-01T12:34:56.789012Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2026} / December / 15} + hours{21} + minutes{30} +
                             milliseconds{123}),
            "2026-12-15T21:30:00.123000Z");
}

TEST(LineFormat, PlainLinesKeepTheOrderOfParts) {
  struct Case {
    spdlog::level::level_enum level;
    unsigned thread;
    const char* expected;
  };
  const Case cases[] = {
      {spdlog::level::info, 3,
       "2024-03-01T12:34:56.789012Z  INFO ThreadId(3) velmoran::server: hello 42\n"},
      {spdlog::level::warn, 0, "2024-03-01T12:34:56.789012Z  WARN velmoran::server: hello 42\n"},
      {spdlog::level::err, 12,
       "2024-03-01T12:34:56.789012Z ERROR ThreadId(12) velmoran::server: hello 42\n"},
      {spdlog::level::debug, 0, "2024-03-01T12:34:56.789012Z DEBUG velmoran::server: hello 42\n"},
      {spdlog::level::trace, 0, "2024-03-01T12:34:56.789012Z TRACE velmoran::server: hello 42\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_line({kTime, c.level, "velmoran::server", "hello 42"}, false, c.thread),
              c.expected);
  }
}

// A client's model name or a model's error body must not start a line of its own or reach the
// operator's terminal as a control sequence.
TEST(LineFormat, ControlCharactersInTheMessageAreEscaped) {
  struct Case {
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {"model=gpt\n2024-03-01T00:00:00Z  INFO forged",
       "model=gpt\\n2024-03-01T00:00:00Z  INFO forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"bell\x07 nul\0 del\x7f"sv, "bell\\u{7} nul\\u{0} del\\u{7f}"},
      {"csi\xc2\x9b"
       "2J next\xc2\x80",
       "csi\\u{9b}2J next\\u{80}"},
      // Kept: tab, printable UTF-8 (U+00A0 and up), and bytes that are not UTF-8 at all.
      {"tab\tcaf\xc3\xa9 \xc2\xa0nbsp \xe6\x97\xa5", "tab\tcaf\xc3\xa9 \xc2\xa0nbsp \xe6\x97\xa5"},
      {"lone \xc2", "lone \xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_line({kTime, spdlog::level::info, "velmoran", c.message}, false, 0),
              std::string("2024-03-01T12:34:56.789012Z  INFO velmoran: ") +
                  std::string(c.expected) + "\n");
  }
}

TEST(LineFormat, ColouredLineHasEscapesAndTheSameTextUnderneath) {
  const std::string line =
      format_line({kTime, spdlog::level::info, "velmoran", "Starting"}, true, 1);
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << line;
  std::string stripped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      i = line.find('m', i);
      continue;
    }
    stripped.push_back(line[i]);
  }
  EXPECT_EQ(stripped, "2024-03-01T12:34:56.789012Z  INFO ThreadId(1) velmoran: Starting\n");
  EXPECT_EQ(
      format_line({kTime, spdlog::level::info, "velmoran", "Starting"}, false, 1).find('\x1b'),
      std::string::npos);
}

TEST(LineFormat, ThreadNumbersAreStablePerThreadAndDistinct) {
  const unsigned mine = thread_number();
  EXPECT_EQ(thread_number(), mine);
  unsigned other = 0;
  std::thread([&] { other = thread_number(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace velmoran::log
