// A fixed-capacity multi-producer queue that never blocks a producer: when it is full, the push
// fails and the caller drops the item. Any number of threads may push and pop concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmoran::log {

// Bounded MPMC ring after D. Vyukov: each cell carries a sequence number that tells producers
// and consumers whose turn it is, so a push or pop is one CAS on the shared position and no locks.
// The capacity need not be a power of two; positions are 64-bit and never wrap in practice.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // False when the queue is full; `value` is then left untouched.
  bool try_push(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>) {
    std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::int64_t>(seq - pos);
      if (dif == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(value);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    std::uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::int64_t>(seq - (pos + 1));
      if (dif == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(cell.value));
          cell.value = T{};
          cell.seq.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (dif < 0) {
        return std::nullopt;
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    T value{};
  };
  // Keeps producers and the consumer from bouncing one cache line between them.
  static constexpr std::size_t kLine = 64;

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(kLine) std::atomic<std::uint64_t> enqueue_pos_{0};
  alignas(kLine) std::atomic<std::uint64_t> dequeue_pos_{0};
};

}  // namespace velmoran::log
