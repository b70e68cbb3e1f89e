#include "app/signals.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include "front/listener.hpp"
#include "log/log.hpp"
#include "upstream/http_client.hpp"

namespace velmoran::app {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

// Woken by the last connection to close, or at the end of the grace.
struct DrainProgress {
  explicit DrainProgress(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool drained = false;
};

std::string count(std::size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

SignalControl::~SignalControl() {
  join();
}

void SignalControl::start(front::Listener& listener, Hooks hooks) {
  listener_ = &listener;
  hooks_ = std::move(hooks);
  stop_signals_.emplace(ctx_, SIGTERM, SIGINT);
  hangup_.emplace(ctx_, SIGHUP);
  asio::co_spawn(ctx_, drain_on_signal(), asio::detached);
  asio::co_spawn(ctx_, reload_on_hangup(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

void SignalControl::join() {
  if (!thread_.joinable()) return;
  ctx_.stop();
  thread_.join();
}

asio::awaitable<void> SignalControl::reload_on_hangup() {
  for (;;) {
    auto [ec, sig] = co_await hangup_->async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    hooks_.reload();
  }
}

asio::awaitable<void> SignalControl::drain_on_signal() {
  auto [ec, sig] = co_await stop_signals_->async_wait(as_tuple(use_awaitable));
  if (ec) co_return;
  const std::uint64_t grace = hooks_.grace_secs();
  auto progress = std::make_shared<DrainProgress>(ctx_.get_executor());
  // A named variable: GCC 12 destroys a lambda made inside the co_await expression twice.
  std::function<void()> on_drained = [progress, ex = ctx_.get_executor()] {
    asio::post(ex, [progress] {
      progress->drained = true;
      progress->timer.cancel();
    });
  };
  const front::OpenWork open = co_await listener_->drain(std::move(on_drained));
  log::server().info("Shutdown signal received ({}): draining {} (grace {}s)", signal_name(sig),
                     count(open.requests, "open request"), grace);
  stop_signals_->async_wait([this](boost::system::error_code again_ec, int again) {
    if (again_ec) return;
    log::server().warn("Second shutdown signal ({}): exiting at once", signal_name(again));
    exit_status_ = 128 + again;
    listener_->stop();
  });
  if (!progress->drained) {
    progress->timer.expires_after(upstream::limit_from_secs(grace));
    co_await progress->timer.async_wait(as_tuple(use_awaitable));
  }
  if (exit_status_) co_return;
  if (progress->drained) {
    log::server().info("Shutdown complete: every open request finished");
  } else {
    const front::OpenWork left = co_await listener_->cut();
    if (exit_status_) co_return;
    log::server().warn("Shutdown grace of {}s over: cut {} on {}", grace,
                       count(left.requests, "open request"), count(left.connections, "connection"));
  }
  exit_status_ = 0;
  listener_->stop();
}

}  // namespace velmoran::app
