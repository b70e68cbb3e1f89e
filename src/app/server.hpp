// The running service: shared state, the listener and the worker threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "error/error.hpp"
#include "proxy/app_state.hpp"
#include "util/result.hpp"

namespace velmoran::front {
class Listener;
}

namespace velmoran::app {

class Server {
 public:
  // Parses server.bind, builds the pipeline, the shared outbound client, the counter and the store.
  static Result<Server, Error> create(config::Config cfg);
  // Logs the listening address, binds and serves until an error; only returns on failure.
  Error run(unsigned threads = 0);
  // The same, calling `on_bound` once listening (before serving), e.g. to learn the port bound for
  // port 0 or to keep the listener for stopping it; a stopped server returns an Io error.
  Error run(unsigned threads, std::function<void(front::Listener&)> on_bound);

  const boost::asio::ip::tcp::endpoint& address() const { return addr_; }
  const proxy::AppState& state() const { return state_; }

 private:
  Server(proxy::AppState s, boost::asio::ip::tcp::endpoint a) : state_(std::move(s)), addr_(a) {}
  proxy::AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace velmoran::app
