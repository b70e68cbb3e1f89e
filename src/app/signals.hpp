// The process's signals while the server runs, on a thread of their own: SIGTERM or SIGINT drains
// the server (a second one ends it at once), SIGHUP reloads the configuration. A reload reads a
// file and builds a pipeline; no worker waits for that.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace velmoran::front {
class Listener;
}

namespace velmoran::app {

class SignalControl {
 public:
  struct Hooks {
    std::function<void()> reload;
    // Read when a drain begins.
    std::function<std::uint64_t()> grace_secs;
  };

  SignalControl() = default;
  ~SignalControl();
  SignalControl(const SignalControl&) = delete;
  SignalControl& operator=(const SignalControl&) = delete;

  // Takes the signals over from here on and handles them until join(). The listener must outlive
  // this object's thread; this object must outlive the listener, whose workers report to it.
  void start(front::Listener& listener, Hooks hooks);
  void join();
  // Once a signal has stopped the server: 0 after a drain, 128 + the signal's number when a
  // second signal cut the drain short.
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  boost::asio::awaitable<void> drain_on_signal();
  boost::asio::awaitable<void> reload_on_hangup();

  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::signal_set> stop_signals_;
  std::optional<boost::asio::signal_set> hangup_;
  std::thread thread_;
  front::Listener* listener_ = nullptr;
  Hooks hooks_;
  std::optional<int> exit_status_;
};

}  // namespace velmoran::app
