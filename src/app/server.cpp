#include "app/server.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/reload.hpp"
#include "app/routes.hpp"
#include "app/signals.hpp"
#include "front/bind_address.hpp"
#include "front/listener.hpp"
#include "log/log.hpp"

namespace velmoran::app {

using front::format_endpoint;
using front::parse_socket_address;
using proxy::AppState;
using proxy::Pipeline;

namespace {

Result<boost::asio::ip::tcp::endpoint, Error> listen_address(const config::Config& cfg) {
  const auto addr = parse_socket_address(cfg.server.bind);
  if (!addr) {
    return unexpected(Error::config(
        config::ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  }
  return *addr;
}

upstream::ClientOptions client_options(const config::Config& cfg) {
  upstream::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.total_timeout = upstream::limit_from_secs(cfg.server.upstream_timeout_secs);
  opts.idle_timeout = std::chrono::seconds(30);
  opts.tcp_keepalive = std::chrono::seconds(15);
  return opts;
}

Result<std::shared_ptr<upstream::HttpClient>, Error> make_client(const config::Config& cfg) {
  auto client = upstream::HttpClient::create(client_options(cfg));
  if (!client) {
    return unexpected(Error::config(config::ConfigError::validation(std::move(client).error())));
  }
  return std::move(client).value();
}

// The state for a reloaded configuration: a pipeline and model labels of its own, and whatever the
// running state shares (the counter, the statistics store, the metrics, the outbound client)
// carried over by the copy. The client is replaced only when its time limit changed.
Result<AppState, Error> reloaded_state(const AppState& running, config::Config cfg) {
  auto pipeline = Pipeline::create(cfg);
  if (!pipeline) return unexpected(std::move(pipeline).error());
  AppState next = running;
  if (client_options(cfg).total_timeout != running.client->options().total_timeout) {
    auto client = make_client(cfg);
    if (!client) return unexpected(std::move(client).error());
    next.client = std::move(client).value();
  }
  next.model_labels = next.metrics->labels_for(cfg);
  next.config = std::move(cfg);
  next.pipeline = std::move(pipeline).value();
  return next;
}

// `text` as start-up would print it after "Error: ".
void refuse_reload(const std::string& text) {
  log::config().error("Configuration reload refused, the running configuration stays: {}", text);
}

}  // namespace

Result<Server, Error> Server::create(config::Config cfg, std::string config_path) {
  auto addr = listen_address(cfg);
  if (!addr) return unexpected(std::move(addr).error());
  auto pipeline = Pipeline::create(cfg);
  if (!pipeline) return unexpected(std::move(pipeline).error());
  auto client = make_client(cfg);
  if (!client) return unexpected(std::move(client).error());

  auto metrics = std::make_shared<metrics::Metrics>();
  auto labels = metrics->labels_for(cfg);
  AppState state{std::move(cfg),
                 std::move(pipeline).value(),
                 std::move(client).value(),
                 std::make_shared<std::atomic<std::uint64_t>>(0),
                 std::make_shared<stats::SharedStats>(),
                 std::move(metrics),
                 std::move(labels)};
  return Server(std::move(state), *addr, std::move(config_path));
}

Result<int, Error> Server::run(unsigned threads) {
  return run(threads, nullptr);
}

Result<int, Error> Server::run(unsigned threads, std::function<void(front::Listener&)> on_bound) {
  auto copy = state_.clone();
  if (!copy) {
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
    std::exit(101);
  }
  front::limits::Connection conn_limits;
  conn_limits.body_bytes = state_.config.server.max_body_bytes;
  live_ = std::make_shared<LiveState>(std::make_shared<const AppState>(std::move(copy).value()));
  auto router = service_router(live_);

  log::server().info("Starting VELMORAN proxy server on {}", format_endpoint(addr_));
  // Declared before the listener, so that it outlives the workers that report to it.
  SignalControl signals;
  auto listener = front::Listener::bind(addr_, std::move(router), threads, conn_limits);
  if (!listener) return unexpected(std::move(listener).error());
  front::Listener& l = **listener;
  state_.metrics->set_connections_source(l.open_connections());
  signals.start(
      l, {.reload = [this, &l] { reload(l); },
          .grace_secs =
              [live = live_] { return live->current()->config.server.shutdown_grace_secs; }});
  if (on_bound) on_bound(l);
  auto failure = l.run();
  signals.join();
  if (failure) return unexpected(std::move(*failure));
  if (auto status = signals.exit_status()) return *status;
  return unexpected(Error::io_other("Server error: server stopped"));
}

void Server::reload(front::Listener& listener) {
  auto loaded = config::Config::load(config_path_);
  if (!loaded) return refuse_reload(loaded.error().debug());
  if (auto addr = listen_address(*loaded); !addr) return refuse_reload(addr.error().debug());
  const std::shared_ptr<const AppState> running = live_->current();
  ReloadPlan plan = plan_reload(running->config, std::move(loaded).value());
  auto next = reloaded_state(*running, std::move(plan.config));
  if (!next) return refuse_reload(next.error().debug());
  for (const auto& line : plan.kept) log::config().warn("{}", line);
  listener.set_body_limit(next->config.server.max_body_bytes);
  live_->replace(std::make_shared<const AppState>(std::move(next).value()));
  log::config().info("Configuration reloaded from: {}", config::debug_quote(config_path_));
}

}  // namespace velmoran::app
