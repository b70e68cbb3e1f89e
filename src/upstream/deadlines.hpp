// The time limits of one worker's calls, with one timer per length of limit. Every limit in a
// list has the same length, so a new one always goes last: arming and disarming are O(1) and the
// timer only moves when the earliest limit expires, never once per call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace velmoran::upstream::detail {

struct List;

class Deadlines {
 public:
  using clock = std::chrono::steady_clock;

  // Something with a time limit. Disarms itself when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool armed() const noexcept { return list_ != nullptr; }
    clock::time_point due() const noexcept { return due_; }

    // Runs on the worker's thread once the limit has passed; the entry is already disarmed.
    // Must not destroy another entry's owner or re-enter the list synchronously beyond arming.
    virtual void expired() noexcept = 0;

   protected:
    ~Entry() { disarm(); }

   private:
    friend class Deadlines;
    friend struct List;
    void disarm() noexcept;
    List* list_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    clock::time_point due_{};
  };

  explicit Deadlines(const boost::asio::any_io_executor& ex);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // (Re)arms `entry` to expire `length` from `now`.
  void arm(Entry& entry, clock::duration length, clock::time_point now = clock::now());
  static void disarm(Entry& entry) noexcept { entry.disarm(); }
  // Stops every timer; entries stay armed but never expire.
  void shutdown() noexcept;

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::unique_ptr<List>> lists_;
  bool stopped_ = false;
};

}  // namespace velmoran::upstream::detail
