#include "app/routes.hpp"

#include <cstdint>
#include <set>
#include <string>

#include "app/dashboard.hpp"
#include "proxy/front_doors.hpp"
#include "stats/stats.hpp"

namespace velmoran::app {
namespace {

using front::Request;
using front::Response;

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

std::shared_ptr<front::Router> service_router(std::shared_ptr<const proxy::AppState> state) {
  auto router = std::make_shared<front::Router>();
  router->add_async("/v1/chat/completions",
                    [state](const Request& req) { return proxy::chat_route(*state, req); });
  router->add_async("/v1/messages",
                    [state](const Request& req) { return proxy::messages_route(*state, req); });
  router->add_sync("/v1/messages/count_tokens",
                   [state](const Request& req) { return proxy::count_tokens_route(*state, req); });
  router->add_async("/v1/responses",
                    [state](const Request& req) { return proxy::responses_route(*state, req); });
  router->add_sync("/v1/models", [state](const Request&) {
    return Response::json(200, json::to_string(build_models_list(state->config)));
  });
  // The health answer never changes: serve it prebuilt.
  router->add_fixed("/health", health());
  router->add_sync("/stats", [state](const Request&) { return stats(*state); });
  router->add_sync("/metrics", [state](const Request&) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "text/plain; version=0.0.4; charset=utf-8");
    r.body = state->metrics->render();
    return r;
  });
  router->add_fixed("/dashboard", dashboard_page());
  return router;
}

}  // namespace velmoran::app
