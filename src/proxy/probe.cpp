#include "proxy/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "log/log.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The URL's own host and port (else the scheme's): appending ":443" to a URL that already names a
// port, or to a plain-http one, would probe an address where the upstream never listens.
std::string probe_target(std::string_view url) {
  std::string_view port = "443";
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
    port = "80";
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials are never part of the probe target
  }
  // An explicit port follows the last colon, unless that colon sits inside an IPv6 literal.
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return std::string(authority);
  }
  return std::string(authority) + ":" + std::string(port);
}

namespace {

struct Outcome {
  bool ok = false;
  std::string error;
};

asio::awaitable<Outcome> try_connect(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Outcome{false, rec.message()};
  if (results.empty()) co_return Outcome{false, "could not resolve to any address"};
  std::string last_error;
  for (const auto& entry : results) {
    tcp::socket socket(ex);
    auto [ec] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Outcome{true, {}};  // closed without sending anything
    last_error = ec.message();
  }
  co_return Outcome{false, last_error};
}

asio::awaitable<void> run_probe(std::string target, std::chrono::milliseconds limit) {
  std::string host = target;
  std::string port;
  const auto colon = target.rfind(':');
  const auto bracket = target.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Each side reports as it ends, the first one only: the name resolution does not stop when
  // cancelled, and the time-out must not wait for it.
  bool reported = false;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connect = [&]() -> asio::awaitable<void> {
    const Outcome o = co_await try_connect(host, port);
    if (std::exchange(reported, true)) co_return;
    if (o.ok) {
      log::server().info("TCP probe {} → reachable", target);
    } else {
      log::server().error("TCP probe {} → unreachable: {}", target, o.error);
    }
  };
  auto time_out = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || std::exchange(reported, true)) co_return;
    log::server().error("TCP probe {} → timed out ({}s)", target,
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  };
  co_await (connect() || time_out());
}

}  // namespace

void probe_upstream(const asio::any_io_executor& ex, std::string target,
                    std::chrono::milliseconds limit) {
  asio::co_spawn(ex, run_probe(std::move(target), limit), asio::detached);
}

}  // namespace velmoran::proxy
