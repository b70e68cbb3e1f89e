#include "upstream/worker.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace velmoran::upstream::detail {
namespace {

// Idle connections kept per origin: past a burst, more would only hold the upstream's sockets.
constexpr std::size_t kMaxIdlePerOrigin = 256;
// How long a name's addresses are used without asking the resolver again.
constexpr auto kAddressLifetime = std::chrono::seconds(60);

// Owns the worker of one io_context. Registered after the reactor and timer services, so it is
// shut down before them and destroyed before them.
class WorkerService : public boost::asio::execution_context::service {
 public:
  using key_type = WorkerService;
  static boost::asio::execution_context::id id;

  explicit WorkerService(boost::asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<Worker> worker;

 private:
  // Coroutine frames that own transfers are destroyed after this, during the scheduler's own
  // shutdown: the worker stays, stopped, until the service itself is destroyed.
  void shutdown() override {
    if (worker) worker->shutdown();
  }
};

boost::asio::execution_context::id WorkerService::id;

struct WorkerCache {
  const boost::asio::execution_context* context = nullptr;
  std::weak_ptr<Worker> worker;
};

}  // namespace

Worker& Worker::for_executor(const boost::asio::any_io_executor& ex) {
  thread_local WorkerCache cache;
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (cache.context == &ctx) {
    if (auto worker = cache.worker.lock()) return *worker;
  }
  {
    // The services the worker's I/O objects use exist before the worker's own service.
    boost::asio::steady_timer timer(ex);
    boost::asio::ip::tcp::socket socket(ex);
    boost::asio::ip::tcp::resolver resolver(ex);
  }
  auto& service = boost::asio::use_service<WorkerService>(ctx);
  if (!service.worker) {
    // The context's own executor, not a strand the first caller happened to run on.
    boost::asio::any_io_executor plain = ex;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    if (const auto* strand = ex.target<Strand>()) plain = strand->get_inner_executor();
    service.worker = std::make_shared<Worker>(plain);
  }
  cache.context = &ctx;
  cache.worker = service.worker;
  return *service.worker;
}

Worker::Worker(const boost::asio::any_io_executor& ex) : ex_(ex), deadlines_(ex) {}

Worker::~Worker() {
  idle_.clear();
}

std::unique_ptr<Connection> Worker::make_connection(std::string key) {
  return std::make_unique<Connection>(ex_, *this, std::move(key));
}

std::unique_ptr<Connection> Worker::take(const std::string& key) {
  const auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  std::unique_ptr<Connection> c = std::move(it->second.back());
  it->second.pop_back();
  Deadlines::disarm(*c);
  c->claim();
  return c;
}

void Worker::give(std::unique_ptr<Connection> connection,
                  std::chrono::steady_clock::duration idle) {
  // A connection that became readable during its call has bytes nobody asked for.
  if (stopped_ || idle <= std::chrono::steady_clock::duration::zero() || connection->fired()) {
    return;
  }
  auto& stack = idle_[connection->key()];
  if (stack.size() >= kMaxIdlePerOrigin) return;
  Connection& c = *connection;
  c.idle_since = Deadlines::clock::now();
  deadlines_.arm(c, idle, c.idle_since);
  stack.push_back(std::move(connection));
  c.watch_idle();
}

void Worker::drop(Connection& connection) noexcept {
  const auto it = idle_.find(connection.key());
  if (it == idle_.end()) return;
  auto& stack = it->second;
  const auto held = std::find_if(stack.begin(), stack.end(),
                                 [&](const auto& c) { return c.get() == &connection; });
  if (held != stack.end()) stack.erase(held);
}

const std::vector<boost::asio::ip::tcp::endpoint>* Worker::cached_addresses(const std::string& host,
                                                                            std::uint16_t port) {
  const auto it = addresses_.find(host + ':' + std::to_string(port));
  if (it == addresses_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second.until) {
    addresses_.erase(it);
    return nullptr;
  }
  return &it->second.addresses;
}

void Worker::cache_addresses(const std::string& host, std::uint16_t port,
                             std::vector<boost::asio::ip::tcp::endpoint> addresses) {
  if (addresses_.size() > 1024) addresses_.clear();  // bounded: names come from configuration
  addresses_[host + ':' + std::to_string(port)] =
      CachedAddresses{std::move(addresses), std::chrono::steady_clock::now() + kAddressLifetime};
}

std::shared_ptr<const Route> Worker::cached_route(std::string_view url,
                                                  const ProxySettings* proxies,
                                                  const void* tls) const {
  for (const auto& r : routes_) {
    if (r.proxies == proxies && r.tls == tls && r.url == url) return r.route;
  }
  return nullptr;
}

void Worker::cache_route(std::string url, const ProxySettings* proxies, const void* tls,
                         std::shared_ptr<const Route> route) {
  constexpr std::size_t kRoutes = 16;
  CachedRoute entry{std::move(url), proxies, tls, std::move(route)};
  if (routes_.size() < kRoutes) {
    routes_.push_back(std::move(entry));
  } else {
    routes_[next_route_] = std::move(entry);
    next_route_ = (next_route_ + 1) % kRoutes;
  }
}

void Worker::shutdown() noexcept {
  stopped_ = true;
  deadlines_.shutdown();
  idle_.clear();
}

}  // namespace velmoran::upstream::detail
