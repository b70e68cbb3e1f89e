// The daily log file: NAME.YYYY-MM-DD (UTC date), appended to, and replaced by the next day's file
// on the first write after UTC midnight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmoran::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "velmoran.log" at any time on 2024-03-01 UTC -> "velmoran.log.2024-03-01".
std::string dated_file_name(std::string_view name, std::chrono::system_clock::time_point t);

class RollingFile {
 public:
  // Opens (creating or appending to) the file for the clock's current date. The error text begins
  // "initializing rolling file appender failed".
  static Result<std::unique_ptr<RollingFile>, std::string> open(std::string name, Clock clock);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends `data`, first switching files when the UTC date has changed since the file was
  // opened. If the new file cannot be opened, writing goes on into the old one.
  void write(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  RollingFile(std::string name, Clock clock, int fd, std::string path, long day)
      : name_(std::move(name)),
        clock_(std::move(clock)),
        fd_(fd),
        path_(std::move(path)),
        day_(day) {}

  std::string name_;
  Clock clock_;
  int fd_;
  std::string path_;
  long day_;  // days since 1970-01-01 (UTC) of the open file
};

}  // namespace velmoran::log
