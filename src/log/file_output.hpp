// The file output's background writer: logging threads hand finished lines to a bounded queue and
// one dedicated thread writes them to the rolling file. A full queue drops the line, so logging
// never waits on disk I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "log/bounded_queue.hpp"
#include "log/rolling_file.hpp"

namespace velmoran::log {

inline constexpr std::size_t kFileQueueCapacity = 128'000;

class FileOutput {
 public:
  explicit FileOutput(std::unique_ptr<RollingFile> file, std::size_t capacity = kFileQueueCapacity);
  // Stops and joins the writer, if one was started. The process-wide output is never destroyed,
  // so its writer lives until the process ends.
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Starts the writer thread.
  void start();
  // Writes what is queued, then ends the writer thread; later lines stay queued.
  void stop();
  // Queues one finished line; false when the queue was full and the line was dropped.
  bool push(std::string line);
  // Writes what is queued now on the calling thread; returns the number of lines written.
  std::size_t drain();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const RollingFile& file() const { return *file_; }

 private:
  void run();

  std::unique_ptr<RollingFile> file_;
  BoundedQueue<std::string> queue_;
  // Bumped after every push; the writer sleeps on it (futex) only when the queue is empty.
  std::atomic<std::uint32_t> signal_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace velmoran::log
