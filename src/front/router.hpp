// Method-independent routes by exact path (query ignored), wrapped in the cross-origin layer. Both
// protocol sessions dispatch through it, so HTTP/1.1 and HTTP/2 share every handler. Handlers
// capture whatever they need; the front knows nothing of what they do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "front/http_types.hpp"

namespace velmoran::front {

class Router {
 public:
  using SyncHandler = std::function<Response(const Request&)>;
  using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;

  // An empty table: every path answers 404.
  Router();

  // A route whose answer never changes; it is built once, cross-origin headers included.
  void add_fixed(std::string path, Response response);
  void add_sync(std::string path, SyncHandler handler);
  void add_async(std::string path, AsyncHandler handler);

  // Either an answer ready now (preflight, unknown path, fixed and synchronous routes: a long-lived
  // prebuilt response or `scratch`) or the handler's coroutine, not yet started, to await and then
  // pass through finish(). The coroutine reads `req`, which must outlive it.
  struct Dispatch {
    const Response* ready = nullptr;
    std::optional<boost::asio::awaitable<Response>> pending;
  };
  Dispatch dispatch(const Request& req, Response& scratch) const;
  // Puts an awaited answer in the cross-origin layer (the ready ones already are).
  static void finish(Response& answer);

 private:
  struct Route {
    std::string path;
    Response fixed;
    SyncHandler sync;
    AsyncHandler async;
    bool is_fixed = false;
  };
  const Route* find(std::string_view path) const;

  std::vector<Route> routes_;
  Response preflight_;
  Response not_found_;
};

}  // namespace velmoran::front
