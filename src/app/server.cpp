#include "app/server.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/routes.hpp"
#include "front/bind_address.hpp"
#include "front/listener.hpp"
#include "log/log.hpp"

namespace velmoran::app {

using front::format_endpoint;
using front::parse_socket_address;
using proxy::AppState;
using proxy::Pipeline;

Result<Server, Error> Server::create(config::Config cfg) {
  const auto addr = parse_socket_address(cfg.server.bind);
  if (!addr) {
    return unexpected(Error::config(
        config::ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  }
  auto pipeline = Pipeline::create(cfg);
  if (!pipeline) return unexpected(std::move(pipeline).error());

  upstream::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.total_timeout = upstream::limit_from_secs(cfg.server.upstream_timeout_secs);
  opts.idle_timeout = std::chrono::seconds(30);
  opts.tcp_keepalive = std::chrono::seconds(15);
  auto client = upstream::HttpClient::create(opts);
  if (!client) {
    return unexpected(Error::config(config::ConfigError::validation(std::move(client).error())));
  }

  auto metrics = std::make_shared<metrics::Metrics>();
  auto labels = metrics->labels_for(cfg);
  AppState state{std::move(cfg),
                 std::move(pipeline).value(),
                 std::move(client).value(),
                 std::make_shared<std::atomic<std::uint64_t>>(0),
                 std::make_shared<stats::SharedStats>(),
                 std::move(metrics),
                 std::move(labels)};
  return Server(std::move(state), *addr);
}

Error Server::run(unsigned threads) {
  return run(threads, nullptr);
}

Error Server::run(unsigned threads, std::function<void(front::Listener&)> on_bound) {
  auto copy = state_.clone();
  if (!copy) {
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
    std::exit(101);
  }
  front::limits::Connection conn_limits;
  conn_limits.body_bytes = state_.config.server.max_body_bytes;
  auto router = service_router(std::make_shared<const AppState>(std::move(copy).value()));

  log::server().info("Starting VELMORAN proxy server on {}", format_endpoint(addr_));
  auto listener = front::Listener::bind(addr_, std::move(router), threads, conn_limits);
  if (!listener) return std::move(listener).error();
  if (on_bound) on_bound(**listener);
  auto failure = (*listener)->run();
  if (failure) return std::move(*failure);
  return Error::io_other("Server error: server stopped");
}

}  // namespace velmoran::app
