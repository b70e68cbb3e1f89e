// What one worker io_context keeps for its outbound calls: the pool of idle connections (LIFO per
// origin, watched while idle, closed after the idle time), the resolver's cache, the TLS sessions
// to resume and the calls' time limits. Used only on the thread that runs that io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/connection.hpp"
#include "upstream/deadlines.hpp"
#include "upstream/tls.hpp"

namespace velmoran::upstream::detail {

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

  // The io_context is going away: close what is idle, stop the timers.
  void shutdown() noexcept;
  bool stopped() const noexcept { return stopped_; }
  std::size_t idle_connections() const noexcept;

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
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace velmoran::upstream::detail
