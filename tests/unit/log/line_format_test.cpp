#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmoran::log {
namespace {

using namespace std::chrono;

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
