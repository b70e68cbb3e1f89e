// The text layout shared by the console and the file output: timestamp, level, (thread), target,
// message.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace velmoran::log {

// Upper-case level name: TRACE, DEBUG, INFO, WARN, ERROR (critical renders as ERROR).
std::string_view level_name(spdlog::level::level_enum level);

// RFC 3339 UTC with microseconds, e.g. 2026-12-15T21:30:00.123456Z.
std::string format_timestamp(std::chrono::system_clock::time_point t);

// A small number for the calling thread, assigned on first use (1, 2, 3, ...): OS thread ids
// are long and say nothing to a reader.
unsigned thread_number();

struct LineParts {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level;
  std::string_view target;
  std::string_view message;
};

// Appends `message` with its control characters escaped (line breaks as \n and \r, the others,
// tab excepted, as \u{1b}): text that came from a client or a model can neither start a line of
// its own nor reach the operator's terminal as a control sequence.
void append_escaped(std::string_view message, std::string& out);

// One finished line including the trailing newline. `thread` is the ThreadId number, or 0 to
// leave the thread identifier out.
std::string format_line(const LineParts& parts, bool color, unsigned thread);

}  // namespace velmoran::log
