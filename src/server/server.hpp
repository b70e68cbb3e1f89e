// The running service: shared state, the listener and the worker threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "error/error.hpp"
#include "server/app_state.hpp"
#include "util/result.hpp"

namespace velmoran::server {

class Server {
 public:
  // Parses server.bind, builds the pipeline, the shared outbound client, the counter and the store.
  static Result<Server, Error> create(config::Config cfg);
  // Logs the listening address, binds and serves until an error; only returns on failure.
  Error run(unsigned threads = 0);

  const boost::asio::ip::tcp::endpoint& address() const { return addr_; }
  const AppState& state() const { return state_; }

 private:
  Server(AppState s, boost::asio::ip::tcp::endpoint a) : state_(std::move(s)), addr_(a) {}
  AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace velmoran::server
