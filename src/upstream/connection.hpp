// One connection to an origin (directly or through a proxy's tunnel), plain or TLS, as the pool
// keeps it between calls. Reads and writes are non-blocking system calls driven by readiness
// waits, so a read that finds data costs no trip through the reactor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "upstream/deadlines.hpp"
#include "upstream/tls.hpp"

namespace velmoran::upstream::detail {

class Worker;

// One wait for the socket to become readable, shared by the connection and the reactor: it is
// started when the connection goes idle (the upstream closing it shows as readable) and, on a
// plain connection, left running when the connection is used again, where it becomes the wait
// for the answer. Each readiness wait costs the reactor a system call to re-arm the socket.
struct ReadWatch {
  Worker* worker = nullptr;
  class Connection* conn = nullptr;  // null once the connection is gone
  bool pending = false;              // the wait is outstanding
  bool fired = false;                // it completed while the connection was in use, unclaimed
  boost::system::error_code ec;      // what it completed with
  bool in_pool = false;
  std::uint64_t generation = 0;  // of the wait outstanding; older completions are stale
  boost::asio::any_completion_handler<void(boost::system::error_code)> waiter;
  boost::asio::cancellation_slot slot;  // the waiter's
};

class Connection final : public Deadlines::Entry {
 public:
  Connection(const boost::asio::any_io_executor& ex, Worker& worker, std::string key);
  ~Connection();

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  const std::string& key() const noexcept { return key_; }
  void set_tls(std::unique_ptr<tls::Channel> channel) noexcept { tls_ = std::move(channel); }
  tls::Channel* tls() const noexcept { return tls_.get(); }

  // Up to `size` bytes; eof when the peer has ended the connection. `expect_wait`: the answer
  // cannot be there yet (the request just went out), so the read starts with the wait.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      void* data, std::size_t size, bool expect_wait);
  // The same without waiting, on a plain connection: false when the socket has nothing yet (or
  // the connection is TLS, which needs the coroutine); else `n` bytes, or the error in `ec`.
  bool read_now(void* data, std::size_t size, std::size_t& n, boost::system::error_code& ec);
  // Everything in `buffers` after the first `written` bytes; `written` counts what went out, so
  // that a failure can tell whether the peer may have received part of it.
  boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const boost::asio::const_buffer> buffers, std::size_t& written);
  // The same without waiting, on a plain connection: false when the socket is full (or the
  // connection is TLS); else true, with the error, if one, in `ec`.
  bool write_now(std::span<const boost::asio::const_buffer> buffers, std::size_t& written,
                 boost::system::error_code& ec);
  // Just connected to `protocol`'s address: the socket options of a kept connection.
  void connected(const boost::asio::ip::tcp& protocol, std::chrono::seconds keepalive);
  // Still open and silent, as an idle connection should be (one look at the socket).
  bool still_open() noexcept;
  // Decrypted bytes are waiting: a read answers at once.
  bool pending() const noexcept { return tls_ != nullptr && tls_->pending(); }
  // Ends every wait on the socket at once (time limits, cancellation).
  void cancel() noexcept;

  // Idle in the pool: watched, so that a connection the upstream ends is dropped at once.
  void watch_idle();
  // Taken out of the pool for a call. A plain connection keeps its wait for the answer to come.
  void claim();
  // Whether the idle wait saw the socket readable before the call claimed it.
  bool fired() const noexcept { return watch_->fired; }
  // Waits until the socket is readable, through the wait already running when there is one.
  // Honours the awaiting operation's cancellation.
  boost::asio::awaitable<boost::system::error_code> readable();

  Deadlines::clock::time_point idle_since{};

 private:
  void expired() noexcept override;  // idle past the pool's limit

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<tls::Channel> tls_;  // destroyed before the socket it uses
  void start_wait();

  Worker* worker_;
  std::string key_;
  std::shared_ptr<ReadWatch> watch_;
};

}  // namespace velmoran::upstream::detail
