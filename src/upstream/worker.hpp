// What one worker io_context keeps for its outbound calls: the pool of idle connections (LIFO per
// origin, watched while idle, closed after the idle time), the resolver's cache, the TLS sessions
// to resume and the calls' time limits. Used only on the thread that runs that io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "upstream/connection.hpp"
#include "upstream/deadlines.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/tls.hpp"
#include "upstream/url.hpp"

namespace velmoran::upstream::detail {

// What a URL means for a call, worked out once per worker: the parsed URL, its proxy, the pool's
// key, and the start of the request head.
struct Route {
  Url url;
  std::optional<Proxy> proxy;
  std::string key;           // the pool's: scheme, origin, proxy, trust store
  std::string origin;        // "host:port"
  std::string session;       // the TLS sessions' key: origin and trust store
  std::string request_line;  // "POST target HTTP/1.1\r\n", in absolute form for a proxy
  std::string host_line;     // "host: ...\r\n"
  std::string proxy_line;    // "proxy-authorization: ...\r\n" for a plain call through a proxy
};

class Worker {
 public:
  // The worker of the io_context behind `ex`, made on first use and cached per thread. It lives
  // as long as that io_context, which must be run by one thread.
  static Worker& for_executor(const boost::asio::any_io_executor& ex);

  explicit Worker(const boost::asio::any_io_executor& ex);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
  Deadlines& deadlines() noexcept { return deadlines_; }
  tls::SessionCache& sessions() noexcept { return sessions_; }

  std::unique_ptr<Connection> make_connection(std::string key);
  // The connection to `key` that went idle last, or null.
  std::unique_ptr<Connection> take(const std::string& key);
  // Keeps `connection` for the next call to its origin, for at most `idle` (closes it instead
  // once the worker is stopping).
  void give(std::unique_ptr<Connection> connection, std::chrono::steady_clock::duration idle);
  // The pool's limit expired or the upstream ended the connection while it was idle.
  void drop(Connection& connection) noexcept;

  // Addresses of `host` recently looked up, or empty.
  const std::vector<boost::asio::ip::tcp::endpoint>* cached_addresses(const std::string& host,
                                                                      std::uint16_t port);
  void cache_addresses(const std::string& host, std::uint16_t port,
                       std::vector<boost::asio::ip::tcp::endpoint> addresses);

  // The route of `url` for calls through `proxies` trusting `tls`, from the last few used; null
  // when it is not there.
  std::shared_ptr<const Route> cached_route(std::string_view url, const ProxySettings* proxies,
                                            const void* tls) const;
  void cache_route(std::string url, const ProxySettings* proxies, const void* tls,
                   std::shared_ptr<const Route> route);

  // The io_context is going away: close what is idle, stop the timers.
  void shutdown() noexcept;
  bool stopped() const noexcept { return stopped_; }

 private:
  struct CachedAddresses {
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    std::chrono::steady_clock::time_point until;
  };

  boost::asio::any_io_executor ex_;
  Deadlines deadlines_;
  tls::SessionCache sessions_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::unordered_map<std::string, CachedAddresses> addresses_;
  struct CachedRoute {
    std::string url;
    const ProxySettings* proxies = nullptr;
    const void* tls = nullptr;
    std::shared_ptr<const Route> route;
  };
  std::vector<CachedRoute> routes_;  // a service calls a handful of URLs
  std::size_t next_route_ = 0;
  bool stopped_ = false;
};

}  // namespace velmoran::upstream::detail
