#include "log/line_format.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "util/ascii.hpp"

namespace velmoran::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_color(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// C1 controls (U+0080 to U+009F) in UTF-8: some terminals act on them as on ESC sequences.
bool is_c1_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

}  // namespace

void append_escaped(std::string_view message, std::string& out) {
  std::size_t clean = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (!is_control_byte(c) && !is_c1_at(message, i)) continue;
    out.append(message.substr(clean, i - clean));
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == 0xc2) {
      ++i;
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<unsigned char>(message[i]));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
    clean = i + 1;
  }
  out.append(message.substr(clean));
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  if (frac < 0) {  // before 1970: keep the fraction positive
    frac += 1'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

unsigned thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

std::string format_line(const LineParts& p, bool color, unsigned thread) {
  std::string out;
  out.reserve(64 + p.target.size() + p.message.size());
  auto it = std::back_inserter(out);
  const std::string ts = format_timestamp(p.time);
  const std::string_view level = level_name(p.level);
  if (color) {
    fmt::format_to(it, "{}{}{} {}{:>5}{} ", kDim, ts, kReset, level_color(p.level), level, kReset);
  } else {
    fmt::format_to(it, "{} {:>5} ", ts, level);
  }
  if (thread != 0) fmt::format_to(it, "ThreadId({}) ", thread);
  if (color) {
    fmt::format_to(it, "{}{}:{} ", kDim, p.target, kReset);
  } else {
    fmt::format_to(it, "{}: ", p.target);
  }
  append_escaped(p.message, out);
  out.push_back('\n');
  return out;
}

}  // namespace velmoran::log
