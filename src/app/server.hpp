// The running service: shared state, the listener, the worker threads and the signals.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/live_state.hpp"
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
  // `config_path` is the file a reload reads again, searched for as at start-up.
  static Result<Server, Error> create(config::Config cfg, std::string config_path = {});
  // Logs the listening address, binds and serves until SIGTERM or SIGINT has drained it (see
  // SignalControl), then returns the exit status; or returns the error that stopped it.
  Result<int, Error> run(unsigned threads = 0);
  // The same, calling `on_bound` once listening (before serving), e.g. to learn the port bound for
  // port 0 or to keep the listener for stopping it; a server stopped that way returns an Io error.
  Result<int, Error> run(unsigned threads, std::function<void(front::Listener&)> on_bound);

  // Reads the configuration file again and applies it to the requests that start afterwards; a
  // file start-up would refuse is refused with the same text, and the running state stays.
  void reload(front::Listener& listener);

  const boost::asio::ip::tcp::endpoint& address() const { return addr_; }
  // The state built at start-up.
  const proxy::AppState& state() const { return state_; }

 private:
  Server(proxy::AppState s, boost::asio::ip::tcp::endpoint a, std::string config_path)
      : state_(std::move(s)), addr_(a), config_path_(std::move(config_path)) {}
  proxy::AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
  std::string config_path_;
  std::shared_ptr<LiveState> live_;  // while running
};

}  // namespace velmoran::app
