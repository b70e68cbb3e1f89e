#include "server/router.hpp"

#include "server/cors.hpp"
#include "server/handlers.hpp"

namespace velmoran::server {

Router::Router(std::shared_ptr<const AppState> state)
    : state_(std::move(state)), preflight_(cors::preflight()), not_found_(Response::empty(404)) {
  cors::decorate(not_found_.headers);
}

std::shared_ptr<Router> Router::service(std::shared_ptr<const AppState> state) {
  auto router = std::make_shared<Router>(std::move(state));
  router->add_async("/v1/chat/completions", chat_route);
  router->add_sync("/v1/models",
                   [](const AppState& s, const Request&) { return models_handler(s); });
  // The health answer never changes: serve it prebuilt.
  router->add_fixed("/health", health_handler());
  router->add_sync("/stats", [](const AppState& s, const Request&) { return stats_handler(s); });
  return router;
}

void Router::add_fixed(std::string path, Response response) {
  cors::decorate(response.headers);
  Route r;
  r.path = std::move(path);
  r.fixed = std::move(response);
  r.is_fixed = true;
  routes_.push_back(std::move(r));
}

void Router::add_sync(std::string path, SyncHandler handler) {
  Route r;
  r.path = std::move(path);
  r.sync = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::add_async(std::string path, AsyncHandler handler) {
  Route r;
  r.path = std::move(path);
  r.async = std::move(handler);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::find(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

const Response* Router::respond_now(const Request& req, Response& scratch) const {
  if (req.method == "OPTIONS") return &preflight_;
  const Route* route = find(req.path);
  if (route == nullptr) return &not_found_;
  if (route->is_fixed) return &route->fixed;
  if (route->sync) {
    scratch = route->sync(*state_, req);
    cors::decorate(scratch.headers);
    return &scratch;
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::respond_async(const Request& req) const {
  const Route* route = find(req.path);
  if (route == nullptr || !route->async) {
    // respond_now answers these; reaching here means a caller skipped it.
    Response scratch;
    const Response* now = respond_now(req, scratch);
    Response copy;
    copy.status = now->status;
    copy.headers = now->headers;
    copy.body = now->body;
    co_return copy;
  }
  Response resp = co_await route->async(*state_, req);
  cors::decorate(resp.headers);
  co_return resp;
}

}  // namespace velmoran::server
