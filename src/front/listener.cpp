#include "front/listener.hpp"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "front/detect.hpp"
#include "front/router.hpp"
#include "log/log.hpp"

namespace velmoran::front {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// Failures of one pending connection or of momentary resource exhaustion: the listener lives on.
bool is_transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// One worker per processor this process may run on: under an affinity mask (taskset, cgroup
// cpusets) more event loops than cores would only take turns on the same core.
unsigned default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void log_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::server().error("Connection task failed: {}", ex.what());
  } catch (...) {
    log::server().error("Connection task failed");
  }
}

}  // namespace

Listener::Listener(std::vector<std::unique_ptr<asio::io_context>> ctxs,
                   std::shared_ptr<const Router> router, limits::Connection conn_limits)
    : ctxs_(std::move(ctxs)),
      router_(std::move(router)),
      conn_limits_(std::move(conn_limits)),
      body_limit_(std::make_shared<std::atomic<std::uint64_t>>(conn_limits_.body_limit())) {
  conn_limits_.live_body_bytes = body_limit_;
  stop_handle_->listener = this;
}

Listener::~Listener() {
  {
    std::lock_guard lock(stop_handle_->mu);
    stop_handle_->listener = nullptr;
  }
  // Connections still open are abandoned with their contexts; the acceptor goes first.
  acceptor_.reset();
  for (auto& c : ctxs_) c->stop();
  // The acceptor's context first: its pending accept refers to the workers' contexts.
  for (auto& c : ctxs_) c.reset();
}

Result<std::unique_ptr<Listener>, Error> Listener::bind(const asio::ip::tcp::endpoint& ep,
                                                        std::shared_ptr<const Router> router,
                                                        unsigned threads,
                                                        limits::Connection conn_limits) {
  if (threads == 0) threads = default_threads();
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (unsigned i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  std::unique_ptr<Listener> l(new Listener(std::move(ctxs), std::move(router), conn_limits));
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*l->ctxs_.front());
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  // IPv6 sockets keep the system's dual-stack default: [::] also takes IPv4 clients.
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) l->local_ = acceptor->local_endpoint(ec);
  if (ec) return unexpected(Error::io(std::error_code(ec.value(), std::system_category())));
  l->acceptor_ = std::move(acceptor);
  return l;
}

std::optional<Error> Listener::run() {
  auto& acceptor = *acceptor_;
  const auto& ctxs = ctxs_;
  auto accept_loop = [this, &acceptor, &ctxs]() -> asio::awaitable<void> {
    std::size_t next = 0;
    asio::steady_timer backoff(acceptor.get_executor());
    for (;;) {
      asio::io_context& worker = *ctxs[next];
      next = (next + 1) % ctxs.size();
      auto [ec, socket] = co_await acceptor.async_accept(worker, as_tuple(use_awaitable));
      if (ec) {
        if (stopping_) co_return;
        if (is_transient(ec)) {
          log::server().warn("Accepting a connection failed: {}", ec.message());
          if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
              ec.value() == ENOMEM) {
            // Out of descriptors or memory: give closing connections a moment to free some.
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(as_tuple(use_awaitable));
          }
          continue;
        }
        failure_ = Error::io_other("Server error: " + ec.message());
        for (auto& c : ctxs) c->stop();
        co_return;
      }
      boost::system::error_code opt_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), opt_ec);
      auto ex = socket.get_executor();
      open_->fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(ex, serve_connection(std::move(socket), router_, conn_limits_),
                     [open = open_](std::exception_ptr e) {
                       open->fetch_sub(1, std::memory_order_relaxed);
                       log_escaped(e);
                     });
    }
  };
  asio::co_spawn(*ctxs_.front(), accept_loop(), log_escaped);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : ctxs_) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < ctxs_.size(); ++i) {
    workers.emplace_back([c = ctxs_[i].get()] { c->run(); });
  }
  ctxs_.front()->run();
  for (auto& c : ctxs_) c->stop();
  for (auto& t : workers) t.join();
  return std::move(failure_);
}

// The steps below are named variables, never lambdas made inside the co_await expression: GCC 12
// destroys such a temporary twice.
asio::awaitable<OpenWork> Listener::drain(std::function<void()> on_drained) {
  struct Waiting {
    // A constructor, not aggregate initialisation in make_shared, which clang 14 lacks.
    Waiting(std::size_t n, std::function<void()> f) : workers(n), done(std::move(f)) {}
    std::atomic<std::size_t> workers;
    std::function<void()> done;
  };
  auto waiting = std::make_shared<Waiting>(ctxs_.size(), std::move(on_drained));
  auto close_acceptor = [this]() -> asio::awaitable<void> {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_->close(ec);
    co_return;
  };
  co_await asio::co_spawn(*ctxs_.front(), std::move(close_acceptor), use_awaitable);
  // Connections accepted before the close were placed on their workers first: each is in its
  // worker's list by the time that worker drains.
  OpenWork open;
  for (auto& ctx : ctxs_) {
    auto drain_worker = [waiting, ex = ctx->get_executor()]() -> asio::awaitable<OpenWork> {
      co_return Connections::of(ex).drain([waiting] {
        if (waiting->workers.fetch_sub(1) == 1) waiting->done();
      });
    };
    open += co_await asio::co_spawn(*ctx, std::move(drain_worker), use_awaitable);
  }
  co_return open;
}

asio::awaitable<OpenWork> Listener::cut() {
  OpenWork open;
  for (auto& ctx : ctxs_) {
    auto cut_worker = [ex = ctx->get_executor()]() -> asio::awaitable<OpenWork> {
      co_return Connections::of(ex).cut();
    };
    open += co_await asio::co_spawn(*ctx, std::move(cut_worker), use_awaitable);
  }
  co_return open;
}

void Listener::set_body_limit(std::uint64_t bytes) {
  body_limit_->store(bytes, std::memory_order_relaxed);
}

void Listener::stop() {
  stopping_ = true;
  // run() stops the workers once the first context returns.
  ctxs_.front()->stop();
}

std::function<void()> Listener::stopper() const {
  return [h = stop_handle_] {
    std::lock_guard lock(h->mu);
    if (h->listener != nullptr) h->listener->stop();
  };
}

}  // namespace velmoran::front
