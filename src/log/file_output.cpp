#include "log/file_output.hpp"

#include <utility>

namespace velmoran::log {
namespace {
// Lines are gathered into one write of about this size when many are waiting.
constexpr std::size_t kBatchBytes = 64 * 1024;
}  // namespace

FileOutput::FileOutput(std::unique_ptr<RollingFile> file, std::size_t capacity)
    : file_(std::move(file)), queue_(capacity) {}

FileOutput::~FileOutput() {
  stop();
}

void FileOutput::stop() {
  if (!writer_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  writer_.join();
}

void FileOutput::start() {
  writer_ = std::thread([this] { run(); });
}

bool FileOutput::push(std::string line) {
  if (!queue_.try_push(std::move(line))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  return true;
}

std::size_t FileOutput::drain() {
  std::size_t lines = 0;
  std::string batch;
  while (auto line = queue_.try_pop()) {
    ++lines;
    batch.append(*line);
    if (batch.size() >= kBatchBytes) {
      file_->write(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) file_->write(batch);
  return lines;
}

void FileOutput::run() {
  for (;;) {
    // Read the signal before looking at the queue: a push that lands after the look changes it,
    // so the wait below returns at once instead of sleeping on a non-empty queue.
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    if (drain() != 0) continue;
    if (stop_.load(std::memory_order_acquire)) return;
    signal_.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace velmoran::log
