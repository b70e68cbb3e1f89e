// TLS for outbound connections, with OpenSSL reading and writing the socket's descriptor itself
// (no copy of every byte through a memory BIO): Asio only waits for the socket to be ready.
// Writes pass MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/result.hpp"

namespace velmoran::upstream::tls {

struct TrustStore {
  // Empty: the system store, as OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR override it).
  std::string ca_file;
};

// A client context: peer and host name verification against the trust store, TLS 1.2 or later,
// ALPN "http/1.1", client-side session resumption. Shared by every worker; immutable once built.
class Context {
 public:
  // Fails with OpenSSL's text when the context or its trust store cannot be set up.
  static Result<std::shared_ptr<Context>, std::string> create(const TrustStore& trust = {});
  // The process's own context, built on first use from the system store.
  static Result<std::shared_ptr<Context>, std::string> process();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  SSL_CTX* native() const noexcept { return ctx_; }

 private:
  explicit Context(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The sessions one worker may resume, the newest per origin ("host:port"). One thread only; it
// must outlive the channels that use it.
class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The session to offer for `origin`, or null; the cache keeps its reference.
  SSL_SESSION* find(std::string_view origin) const;
  // Takes the caller's reference; a session stored before for `origin` is freed.
  void store(std::string_view origin, SSL_SESSION* session);
  void drop(std::string_view origin);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, SSL_SESSION*, Hash, std::equal_to<>> sessions_;
};

// One TLS connection over a connected TCP socket that the caller owns and keeps open for as long
// as the channel lives. Used by one coroutine at a time on the socket's executor. Time limits are
// the caller's: cancelling or closing the socket ends a pending operation with
// operation_aborted, and so does any operation begun once the socket is closed.
//
// Errors: OpenSSL's own in asio's ssl category (boost::asio::error::get_ssl_category()), the
// system's errno in the system category (connection_reset, broken_pipe), eof when the peer has
// closed.
class Channel {
 public:
  Channel(const Context& context, SessionCache& sessions, boost::asio::ip::tcp::socket& socket);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Offers the cached session of `origin`, sends SNI for `host` unless `ip_literal`, checks the
  // certificate against `host` (as an address when `ip_literal`). New sessions the server issues,
  // during or after the handshake, are stored under `origin`.
  boost::asio::awaitable<boost::system::error_code> handshake(std::string_view host,
                                                              bool ip_literal,
                                                              std::string_view origin);
  // Up to `size` bytes of plaintext, waiting when none is there; eof when the peer has closed
  // (with or without close_notify).
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      void* data, std::size_t size);
  // All of `buffers`, in as few system calls as the socket takes (one for a small request).
  boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const boost::asio::const_buffer> buffers);

  // Bytes the peer sent are buffered inside TLS (records are read ahead): the socket need not turn
  // readable again for them, so call read_some before waiting on the socket.
  bool pending() const noexcept;
  // The handshake resumed a session instead of a full exchange.
  bool resumed() const noexcept;
  // What went wrong, in words: the certificate check's result, or OpenSSL's error text. Empty
  // after success.
  const std::string& failure() const noexcept { return failure_; }

 private:
  friend class Context;
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  // The socket is still open on the descriptor OpenSSL was given (not closed, not reused).
  bool usable() const noexcept;
  boost::asio::awaitable<boost::system::error_code> wait(boost::asio::socket_base::wait_type type);

  SSL* ssl_ = nullptr;
  SessionCache* sessions_;
  boost::asio::ip::tcp::socket* socket_;
  int fd_ = -1;
  bool established_ = false;  // handshake done, no fatal error since: close_notify may be sent
  bool broken_ = false;       // a TLS protocol error: the session is not to be offered again
  std::string origin_;
  std::string failure_;
};

}  // namespace velmoran::upstream::tls
