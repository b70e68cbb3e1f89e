#include "front/router.hpp"

#include "front/cors.hpp"

namespace velmoran::front {

Router::Router() : preflight_(cors::preflight()), not_found_(Response::empty(404)) {
  cors::decorate(not_found_);
}

void Router::add_fixed(std::string path, Response response) {
  cors::decorate(response);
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

Router::Dispatch Router::dispatch(const Request& req, Response& scratch) const {
  if (req.method == "OPTIONS") return {&preflight_, std::nullopt};
  const Route* route = find(req.path);
  if (route == nullptr) return {&not_found_, std::nullopt};
  if (route->is_fixed) return {&route->fixed, std::nullopt};
  if (route->sync) {
    scratch = route->sync(req);
    cors::decorate(scratch);
    return {&scratch, std::nullopt};
  }
  return {nullptr, route->async(req)};
}

void Router::finish(Response& answer) {
  cors::decorate(answer);
}

}  // namespace velmoran::front
