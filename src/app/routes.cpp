#include "app/routes.hpp"

#include <cstdint>
#include <set>
#include <string>

#include "app/dashboard.hpp"
#include "proxy/front_doors.hpp"
#include "stats/stats.hpp"

namespace velmoran::app {
namespace {

namespace asio = boost::asio;
using front::Request;
using front::Response;
using proxy::AppState;

// A streamed body that keeps the state its request started with.
class HoldingState final : public front::BodySource {
 public:
  HoldingState(std::unique_ptr<front::BodySource> inner, std::shared_ptr<const AppState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  asio::awaitable<front::BodyChunk> next() override { return inner_->next(); }
  bool ready() const override { return inner_->ready(); }

 private:
  std::unique_ptr<front::BodySource> inner_;
  std::shared_ptr<const AppState> state_;
};

template <class Route>
asio::awaitable<Response> with_state(std::shared_ptr<const AppState> state, const Request& req,
                                     Route route) {
  Response r = co_await route(*state, req);
  co_return hold_state(std::move(r), std::move(state));
}

json::Value model_entry(const std::string& id, const std::string& owner) {
  json::Object o;
  o.emplace("created", std::uint64_t{1700000000});
  o.emplace("id", id);
  o.emplace("object", "model");
  o.emplace("owned_by", owner);
  return o;
}

Response health() {
  json::Object o;
  o.emplace("service", "velmoran");
  o.emplace("status", "healthy");
  o.emplace("version", "0.1.0");
  return Response::json(200, json::to_string(o));
}

Response stats(const proxy::AppState& state) {
  const std::uint64_t processed = state.requests_processed->load(std::memory_order_relaxed);
  std::string doc = state.stats->read(
      [&](const stats::Stats& s) { return stats::stats_document(s, processed, state.config); });
  return Response::json(200, std::move(doc));
}

}  // namespace

front::Response hold_state(front::Response r, std::shared_ptr<const proxy::AppState> state) {
  if (r.stream) r.stream = std::make_unique<HoldingState>(std::move(r.stream), std::move(state));
  return r;
}

json::Value build_models_list(const config::Config& cfg) {
  std::set<std::string, std::less<>> seen;
  json::Array data;
  seen.insert(cfg.llm.model);
  data.push_back(model_entry(cfg.llm.model, "velmoran-local"));
  for (const auto& up : cfg.upstreams) {
    for (const auto& m : up.models) {
      if (seen.insert(m).second) data.push_back(model_entry(m, up.name));
    }
  }
  json::Object doc;
  doc.emplace("data", std::move(data));
  doc.emplace("object", "list");
  return doc;
}

std::shared_ptr<front::Router> service_router(std::shared_ptr<const LiveState> live) {
  auto router = std::make_shared<front::Router>();
  router->add_async("/v1/chat/completions", [live](const Request& req) {
    return with_state(live->current(), req, proxy::chat_route);
  });
  router->add_async("/v1/messages", [live](const Request& req) {
    return with_state(live->current(), req, proxy::messages_route);
  });
  router->add_sync("/v1/messages/count_tokens", [live](const Request& req) {
    return proxy::count_tokens_route(*live->current(), req);
  });
  router->add_async("/v1/responses", [live](const Request& req) {
    return with_state(live->current(), req, proxy::responses_route);
  });
  router->add_sync("/v1/models", [live](const Request&) {
    return Response::json(200, json::to_string(build_models_list(live->current()->config)));
  });
  // The health answer never changes: serve it prebuilt.
  router->add_fixed("/health", health());
  router->add_sync("/stats", [live](const Request&) { return stats(*live->current()); });
  router->add_sync("/metrics", [live](const Request&) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "text/plain; version=0.0.4; charset=utf-8");
    r.body = live->current()->metrics->render();
    return r;
  });
  router->add_fixed("/dashboard", dashboard_page());
  return router;
}

std::shared_ptr<front::Router> service_router(std::shared_ptr<const AppState> state) {
  return service_router(std::make_shared<const LiveState>(std::move(state)));
}

}  // namespace velmoran::app
