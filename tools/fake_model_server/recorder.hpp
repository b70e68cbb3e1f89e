// The fake's memory, shared by every worker thread: the last requests received and a few
// counters that let tests see how a client used its connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "script.hpp"

namespace fake {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as received; the log also gives the path alone
  HeaderList headers;  // names lower-cased, in the order received
  std::string body;
};

class Recorder {
 public:
  static constexpr std::size_t kCapacity = 1000;

  explicit Recorder(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  void record(RecordedRequest request);
  void clear();
  std::string requests_json() const;
  std::string stats_json() const;

  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> aborted_streams{0};

 private:
  const bool enabled_;
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> log_;
};

}  // namespace fake
