// One time limit per connection, moved cheaply: setting a later deadline is a store; the timer is
// only re-armed when the deadline moves earlier than the pending wait, or when that wait fires
// early. On expiry a callback runs once (the sessions close their socket there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velmoran::front {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(Clock::time_point t);
  void set_after(Clock::duration d) { set(Clock::now() + d); }
  // No limit until the next set (a handler or a stream is running).
  void clear() { set(Clock::time_point::max()); }
  // The callback will not run after this.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmoran::front
