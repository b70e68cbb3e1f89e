// The accept loop and the worker threads: one io_context per worker, one acceptor on the first,
// each accepted connection placed on the next worker round-robin for its whole life.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "front/drain.hpp"
#include "front/limits.hpp"
#include "util/result.hpp"

namespace velmoran::front {

class Router;

class Listener {
 public:
  // Binds and listens (no SO_REUSEPORT: a second process on the address must fail). threads 0:
  // one worker per hardware thread.
  static Result<std::unique_ptr<Listener>, Error> bind(const boost::asio::ip::tcp::endpoint& ep,
                                                       std::shared_ptr<const Router> router,
                                                       unsigned threads,
                                                       limits::Connection conn_limits = {});
  ~Listener();

  // The bound address (the real port when bound to port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  // Runs the workers, the calling thread being one of them, until stop() (nullopt) or a
  // permanent accept failure.
  std::optional<Error> run();
  // Safe from any thread while the listener exists.
  void stop();
  // A stop() that stays safe to call after the listener is gone (then it does nothing).
  std::function<void()> stopper() const;

  // Stops accepting (the listening socket closes: new connections are refused) and tells every
  // connection to finish what it has begun (Drainable::drain). `on_drained` runs, on a worker,
  // once no connection is left. Returns what was open. run() goes on until stop().
  boost::asio::awaitable<OpenWork> drain(std::function<void()> on_drained);
  // Ends every connection still open; returns what was open.
  boost::asio::awaitable<OpenWork> cut();
  // The body limit of the requests that begin from now on. Safe from any thread.
  void set_body_limit(std::uint64_t bytes);
  // Reads how many client connections are open now, from any thread, for as long as it is kept.
  std::function<std::uint64_t()> open_connections() const {
    return [open = open_] { return open->load(std::memory_order_relaxed); };
  }

 private:
  Listener(std::vector<std::unique_ptr<boost::asio::io_context>> ctxs,
           std::shared_ptr<const Router> router, limits::Connection conn_limits);
  struct StopHandle {
    std::mutex mu;
    Listener* listener = nullptr;
  };

  std::vector<std::unique_ptr<boost::asio::io_context>> ctxs_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const Router> router_;
  limits::Connection conn_limits_;
  std::shared_ptr<std::atomic<std::uint64_t>> body_limit_;
  boost::asio::ip::tcp::endpoint local_;
  std::optional<Error> failure_;
  std::atomic<bool> stopping_{false};
  // Shared with each connection's completion, which may run after the listener is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> open_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<StopHandle> stop_handle_ = std::make_shared<StopHandle>();
};

}  // namespace velmoran::front
