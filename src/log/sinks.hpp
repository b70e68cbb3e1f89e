// spdlog sinks for the two outputs. Both format the whole line themselves so that it leaves in
// one piece: the console with one write(2), the file through the writer queue.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>

#include "log/file_output.hpp"

namespace velmoran::log {

class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(bool color, int fd = 1) : color_(color), fd_(fd) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool color_;
  int fd_;
};

class FileSink final : public spdlog::sinks::sink {
 public:
  FileSink(bool color, FileOutput& output) : color_(color), output_(output) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool color_;
  FileOutput& output_;
};

}  // namespace velmoran::log
