#include "app/live_state.hpp"

namespace velmoran::app {
namespace {

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

LiveState::LiveState(std::shared_ptr<const proxy::AppState> state)
    : state_(std::move(state)), generation_(next_generation()) {}

std::shared_ptr<const proxy::AppState> LiveState::current() const {
  struct Cached {
    std::uint64_t generation = 0;
    std::shared_ptr<const proxy::AppState> state;
  };
  thread_local Cached cached;
  if (cached.generation != generation_.load(std::memory_order_acquire)) {
    std::shared_ptr<const proxy::AppState> shared;
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      shared = state_;
      generation = generation_.load(std::memory_order_relaxed);
    }
    // This thread's own owner of the shared state: the copies its requests take count on it,
    // not on the count every worker would otherwise change for each request.
    auto owner = std::make_shared<std::shared_ptr<const proxy::AppState>>(std::move(shared));
    cached.state = std::shared_ptr<const proxy::AppState>(owner, owner->get());
    cached.generation = generation;
  }
  return cached.state;
}

void LiveState::replace(std::shared_ptr<const proxy::AppState> state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  generation_.store(next_generation(), std::memory_order_release);
}

}  // namespace velmoran::app
