// Method-independent routes by exact path (query ignored), wrapped in the cross-origin layer. Both
// protocol sessions dispatch through it, so HTTP/1.1 and HTTP/2 share every handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/http_types.hpp"

namespace velmoran::server {

class Router {
 public:
  using SyncHandler = std::function<Response(const AppState&, const Request&)>;
  using AsyncHandler =
      std::function<boost::asio::awaitable<Response>(const AppState&, const Request&)>;

  // An empty table: every path answers 404 (tests add their own routes).
  explicit Router(std::shared_ptr<const AppState> state);
  // The service's routes: chat completions, models, health, stats.
  static std::shared_ptr<Router> service(std::shared_ptr<const AppState> state);

  // A route whose answer never changes; it is built once, cross-origin headers included.
  void add_fixed(std::string path, Response response);
  void add_sync(std::string path, SyncHandler handler);
  void add_async(std::string path, AsyncHandler handler);

  // The answer when it needs no waiting (preflight, unknown path, fixed and synchronous routes):
  // either a long-lived prebuilt response or `scratch`. nullptr: call respond_async.
  const Response* respond_now(const Request& req, Response& scratch) const;
  boost::asio::awaitable<Response> respond_async(const Request& req) const;

  const AppState& state() const { return *state_; }

 private:
  struct Route {
    std::string path;
    Response fixed;
    SyncHandler sync;
    AsyncHandler async;
    bool is_fixed = false;
  };
  const Route* find(std::string_view path) const;

  std::shared_ptr<const AppState> state_;
  std::vector<Route> routes_;
  Response preflight_;
  Response not_found_;
};

}  // namespace velmoran::server
