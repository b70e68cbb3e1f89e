// The state each request starts with. A reload replaces it whole; requests in flight keep the
// one they started with, through the shared_ptr they hold, until their answer is finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "proxy/app_state.hpp"

namespace velmoran::app {

class LiveState {
 public:
  explicit LiveState(std::shared_ptr<const proxy::AppState> state);

  // Once per request, on every worker. Lock-free while no reload happens: each thread keeps the
  // state it last read, with a reference count of its own, and compares one generation number
  // to know it is still current; only after a reload does it take the lock, once, to refresh.
  std::shared_ptr<const proxy::AppState> current() const;
  // The requests that start from now on get `state`.
  void replace(std::shared_ptr<const proxy::AppState> state);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const proxy::AppState> state_;
  // Unique across every LiveState of the process, so a thread's cached entry can never be taken
  // for another's.
  std::atomic<std::uint64_t> generation_;
};

}  // namespace velmoran::app
