#include "upstream/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "upstream/worker.hpp"

namespace velmoran::upstream::detail {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Connection::Connection(const asio::any_io_executor& ex, Worker& worker, std::string key)
    : socket_(ex), worker_(&worker), key_(std::move(key)), watch_(std::make_shared<ReadWatch>()) {
  watch_->worker = &worker;
  watch_->conn = this;
}

Connection::~Connection() {
  // A wait still running completes, aborted, after the connection is gone.
  // The slot's handler, if one is left, finds the connection gone; the slot itself may belong to
  // a coroutine already ended, and is not touched.
  watch_->conn = nullptr;
  watch_->slot = {};
  // The channel may send close_notify on the descriptor: it goes before the socket closes.
  tls_.reset();
}

namespace {

using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The completion of a connection's readiness wait. An io_context that ends destroys it unrun:
// the call waiting on it, if any, is let go then, so that nothing holds on to it.
class WaitDone {
 public:
  explicit WaitDone(std::shared_ptr<ReadWatch> watch)
      : watch_(std::move(watch)), generation_(watch_->generation) {}
  WaitDone(WaitDone&&) noexcept = default;
  WaitDone(const WaitDone&) = delete;
  ~WaitDone() {
    if (!watch_ || watch_->generation != generation_) return;
    watch_->pending = false;
    watch_->slot = {};
    Waiter().swap(watch_->waiter);
  }

  void operator()(const boost::system::error_code& ec) {
    const auto watch = std::move(watch_);
    // A wait given up for a newer one has nothing to say.
    if (watch->generation != generation_) return;
    watch->pending = false;
    if (watch->conn == nullptr) return;
    if (watch->waiter) {
      // The waiter is suspended on it: its slot is alive until the waiter runs.
      if (watch->slot.is_connected()) watch->slot.clear();
      watch->slot = {};
      Waiter waiter;
      waiter.swap(watch->waiter);
      std::move(waiter)(ec);
    } else if (watch->in_pool) {
      // An idle connection has nothing to say: readable means the upstream ended it (or broke
      // the protocol).
      if (!ec && !watch->worker->stopped()) watch->worker->drop(*watch->conn);
    } else if (ec != asio::error::operation_aborted) {
      // In use, and nobody waits yet: the next wait answers at once.
      watch->fired = true;
      watch->ec = ec;
    }
  }

 private:
  std::shared_ptr<ReadWatch> watch_;
  std::uint64_t generation_;
};

}  // namespace

void Connection::start_wait() {
  if (watch_->pending) return;
  watch_->pending = true;
  watch_->fired = false;
  ++watch_->generation;
  socket_.async_wait(asio::socket_base::wait_read, WaitDone(watch_));
}

void Connection::watch_idle() {
  watch_->in_pool = true;
  start_wait();
}

void Connection::claim() {
  watch_->in_pool = false;
  // A TLS channel makes its own waits: the idle one ends, and is forgotten at once, so that the
  // connection can be watched again as soon as it goes back to the pool.
  if (tls_ != nullptr && watch_->pending) {
    cancel();
    watch_->pending = false;
    ++watch_->generation;
  }
}

asio::awaitable<boost::system::error_code> Connection::readable() {
  if (watch_->fired) {
    watch_->fired = false;
    co_return watch_->ec;
  }
  start_wait();
  auto initiate = [watch = watch_](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Not operator=: in this Boost version any_completion_handler's move assignment recurses.
    Waiter(std::move(handler)).swap(watch->waiter);
    // After the handler is stored: storing it puts a handler of its own in the slot.
    if (slot.is_connected()) {
      watch->slot = slot;
      watch->slot.assign([watch](asio::cancellation_type) {
        if (watch->conn != nullptr) watch->conn->cancel();
      });
    }
  };
  const auto [ec] =
      co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(initiate,
                                                                                       kTuple);
  co_return ec;
}

void Connection::expired() noexcept {
  worker_->drop(*this);
}

void Connection::connected(const asio::ip::tcp& protocol, std::chrono::seconds keepalive) {
  boost::system::error_code ignored;
  // The connect wait registered the socket for writability too. Every later readiness wait
  // re-arms its registration, and an always-writable socket would then wake the worker once
  // more per wait: registered anew, it is watched for reading alone (writes that find the
  // socket full add writability back).
  const int fd = socket_.release(ignored);
  if (!ignored) {
    socket_.assign(protocol, fd, ignored);
    if (ignored) ::close(fd);  // the call then fails on its first write
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = static_cast<int>(std::max<std::int64_t>(1, keepalive.count()));
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  socket_.non_blocking(true, ignored);
}

bool Connection::still_open() noexcept {
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::cancel() noexcept {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

bool Connection::read_now(void* data, std::size_t size, std::size_t& n,
                          boost::system::error_code& ec) {
  if (tls_ != nullptr) return false;
  n = socket_.read_some(asio::buffer(data, size), ec);
  return !would_block(ec);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Connection::read_some(
    void* data, std::size_t size, bool expect_wait) {
  if (tls_ != nullptr) co_return co_await tls_->read_some(data, size);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!expect_wait && read_now(data, size, n, ec)) co_return std::pair{ec, n};
  for (;;) {
    if (const auto wait_ec = co_await readable()) co_return std::pair{wait_ec, std::size_t{0}};
    if (read_now(data, size, n, ec)) co_return std::pair{ec, n};
  }
}

bool Connection::write_now(std::span<const asio::const_buffer> buffers, std::size_t& written,
                           boost::system::error_code& ec) {
  if (tls_ != nullptr) return false;
  // What is still to go, after the `written` bytes that went before.
  std::array<asio::const_buffer, 4> left{};
  std::size_t count = 0;
  std::size_t skip = written;
  for (auto b : buffers) {
    const std::size_t gone = std::min(skip, b.size());
    b += gone;
    skip -= gone;
    if (b.size() > 0 && count < left.size()) left[count++] = b;
  }
  // Head and body go out in one sendmsg when the socket takes them.
  std::size_t first = 0;
  while (first < count) {
    const std::size_t n = socket_.write_some(
        std::span<const asio::const_buffer>(left.data() + first, count - first), ec);
    written += n;
    for (std::size_t sent = n; sent > 0 && first < count;) {
      const std::size_t take = std::min(sent, left[first].size());
      left[first] += take;
      sent -= take;
      if (left[first].size() == 0) ++first;
    }
    if (first == count) {
      ec = {};
      return true;
    }
    if (ec) return !would_block(ec);
  }
  return true;
}

asio::awaitable<boost::system::error_code> Connection::write_all(
    std::span<const asio::const_buffer> buffers, std::size_t& written) {
  if (tls_ != nullptr) {
    const auto ec = co_await tls_->write_all(buffers);
    if (!ec) {
      for (const auto& b : buffers) written += b.size();
    }
    co_return ec;
  }
  boost::system::error_code ec;
  while (!write_now(buffers, written, ec)) {
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
    if (wait_ec) co_return wait_ec;
  }
  co_return ec;
}

}  // namespace velmoran::upstream::detail
