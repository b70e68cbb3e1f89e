/*
 * Runs a callback once when a movable time limit passes. A wait that wakes before the current
 * deadline re-arms itself: armed for 10 s and moved to 30 s, it wakes at 10 and waits again. Each
 * pending handler shares ownership of the state, which can therefore outlive its Deadline.
 */
#include "front/deadline.hpp"

namespace velmoran::front {

struct Deadline::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::any_io_executor ex, std::function<void()> f)
      : timer(std::move(ex)), on_expire(std::move(f)) {}

  void arm(Clock::time_point t) {
    armed = t;
    timer.expires_at(t);  // cancels an older wait; its handler sees operation_aborted
    timer.async_wait(
        [self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
  }

  void fired(boost::system::error_code ec) {
    if (ec || stopped) return;
    if (Clock::now() >= deadline) {
      stopped = true;
      auto f = std::move(on_expire);
      f();
      return;
    }
    if (deadline == Clock::time_point::max()) {
      // No wait is pending now; the maximum here makes the next finite set arm the timer again.
      armed = deadline;
      return;
    }
    arm(deadline);
  }

  boost::asio::steady_timer timer;
  std::function<void()> on_expire;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  bool stopped = false;
};

Deadline::Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expire)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(on_expire))) {}

Deadline::~Deadline() {
  stop();
}

void Deadline::set(Clock::time_point t) {
  Impl& i = *impl_;
  if (i.stopped) return;
  i.deadline = t;
  if (t < i.armed) i.arm(t);
}

void Deadline::stop() {
  if (!impl_->stopped) {
    // Cancelling cannot recall a handler already queued with success; this flag makes it return.
    impl_->stopped = true;
    impl_->on_expire = nullptr;
    impl_->timer.cancel();
  }
}

}  // namespace velmoran::front
