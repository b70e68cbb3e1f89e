#include "log/sinks.hpp"

#include <errno.h>
#include <unistd.h>

#include <string_view>

#include "log/line_format.hpp"

namespace velmoran::log {
namespace {

LineParts parts_of(const spdlog::details::log_msg& msg) {
  return LineParts{msg.time, msg.level,
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size())};
}

}  // namespace

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(parts_of(msg), color_, thread_number());
  // Unbuffered: a reader of a pipe sees each line as soon as it is logged, and one write per line
  // keeps lines of different threads apart.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FileSink::log(const spdlog::details::log_msg& msg) {
  output_.push(format_line(parts_of(msg), color_, 0));
}

}  // namespace velmoran::log
