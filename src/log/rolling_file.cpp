#include "log/rolling_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmoran::log {
namespace {

long utc_day(std::chrono::system_clock::time_point t) {
  return static_cast<long>(std::chrono::floor<std::chrono::days>(t).time_since_epoch().count());
}

int open_append_once(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates the file's directory when it is missing, so that a name such as logs/velmoran.log works
// on a fresh checkout. On failure errno tells why.
int open_append(const std::string& path) {
  const int fd = open_append_once(path);
  if (fd >= 0 || errno != ENOENT) return fd;
  const auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return fd;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return open_append_once(path);
}

}  // namespace

std::string dated_file_name(std::string_view name, std::chrono::system_clock::time_point t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", name, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<std::unique_ptr<RollingFile>, std::string> RollingFile::open(std::string name, Clock clock) {
  const auto now = clock();
  std::string path = dated_file_name(name, now);
  const int fd = open_append(path);
  if (fd < 0) {
    return unexpected(fmt::format(
        "initializing rolling file appender failed: failed to create initial log file {}: {}", path,
        std::strerror(errno)));
  }
  return std::unique_ptr<RollingFile>(
      new RollingFile(std::move(name), std::move(clock), fd, std::move(path), utc_day(now)));
}

RollingFile::~RollingFile() {
  ::close(fd_);
}

void RollingFile::write(std::string_view data) {
  const auto now = clock_();
  if (const long day = utc_day(now); day != day_) {
    std::string path = dated_file_name(name_, now);
    if (const int fd = open_append(path); fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      path_ = std::move(path);
      day_ = day;
    }
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses lines; there is nobody to report it to
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velmoran::log
