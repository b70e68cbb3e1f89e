#include "upstream/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace velmoran::upstream::tls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One TLS record's worth of plaintext: a request this small goes out as one record in one send.
constexpr std::size_t kCoalesceLimit = 16 * 1024;

// OpenSSL's error queue as words, emptying it; `fallback` when it holds nothing.
std::string queue_text(std::string_view fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    if (!out.empty()) out += ": ";
    if (const char* reason = ERR_reason_error_string(e)) {
      out += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += buf;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

// The socket BIO OpenSSL would make with SSL_set_fd, but sending with MSG_NOSIGNAL: its own uses
// write(2), and a write to a peer that has reset the connection would raise SIGPIPE.
int bio_fd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(bio_fd(bio), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    *written = 0;
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  *read = 0;
  for (;;) {
    const ssize_t n = ::recv(bio_fd(bio), data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      // Lets the record layer tell an end without close_notify from other failures.
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long bio_ctrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bio_fd(bio);
      return bio_fd(bio);
    default:
      return 0;
  }
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "velmoran socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// A session worth offering: OpenSSL would offer an expired one and the server would only refuse it.
bool resumable(const SSL_SESSION* session) {
  if (SSL_SESSION_is_resumable(session) != 1) return false;
  const long end = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
  return static_cast<long>(std::time(nullptr)) < end;
}

struct SessionRef {
  void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};

}  // namespace

// --- Context ----------------------------------------------------------------------------------

Result<std::shared_ptr<Context>, std::string> Context::create(const TrustStore& trust) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return unexpected("TLS context: " + queue_text("cannot be made"));
  std::shared_ptr<Context> context(new Context(ctx));

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
      return unexpected("TLS trust store: " + queue_text("the system store cannot be loaded"));
  } else if (SSL_CTX_load_verify_file(ctx, trust.ca_file.c_str()) != 1) {
    return unexpected("TLS trust store " + trust.ca_file + ": " + queue_text("cannot be loaded"));
  }

  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)  // 0 is success here
    return unexpected("TLS context: " + queue_text("ALPN cannot be set"));

  // Sessions live in each worker's SessionCache, reached from the callback through the channel.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &Channel::on_new_session);
  // An end without close_notify reads as an end: OpenSSL would otherwise answer it with a fatal
  // alert, which also marks the session as not resumable. Whether the body was whole is the HTTP
  // framing's to tell, as it is for every read that ends at the connection's end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  // RELEASE_BUFFERS: an idle connection holds no record buffers, about 21 KiB of OpenSSL's heap
  // instead of 54 KiB; the cost is a buffer taken from malloc and given back per burst of records.
  // ACCEPT_MOVING_WRITE_BUFFER: a write retried after WANT_WRITE need not pass the same address.
  // Partial writes stay off: SSL_write_ex returns only once all of its buffer is taken.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_clear_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // One recv takes whatever records have arrived, instead of a header and then a body per record:
  // a streamed response comes as many small records (100 of them: 1 recv instead of 200).
  SSL_CTX_set_read_ahead(ctx, 1);
  return context;
}

Result<std::shared_ptr<Context>, std::string> Context::process() {
  static const Result<std::shared_ptr<Context>, std::string> context = create({});
  return context;
}

Context::~Context() {
  SSL_CTX_free(ctx_);
}

// --- SessionCache -----------------------------------------------------------------------------

SessionCache::~SessionCache() {
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
}

SSL_SESSION* SessionCache::find(std::string_view origin) const {
  const auto it = sessions_.find(origin);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionCache::store(std::string_view origin, SSL_SESSION* session) {
  const auto it = sessions_.find(origin);
  if (it == sessions_.end()) {
    sessions_.emplace(std::string(origin), session);
  } else {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

void SessionCache::drop(std::string_view origin) {
  const auto it = sessions_.find(origin);
  if (it == sessions_.end()) return;
  SSL_SESSION_free(it->second);
  sessions_.erase(it);
}

// --- Channel ----------------------------------------------------------------------------------

Channel::Channel(const Context& context, SessionCache& sessions, asio::ip::tcp::socket& socket)
    : sessions_(&sessions), socket_(&socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec || !socket.is_open()) return;
  ssl_ = SSL_new(context.native());
  BIO* bio = ssl_ != nullptr && socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  fd_ = socket.native_handle();
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
}

Channel::~Channel() {
  if (ssl_ == nullptr) return;
  // One try at close_notify, without waiting: the socket is non-blocking, and a failure only
  // means the peer learns of the end from the TCP close.
  if (established_ && usable()) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // OpenSSL takes a connection freed without close_notify both ways for a cut one and marks its
  // session, which the cache shares, as not resumable. A close by either side is no reason for
  // the next connection to handshake in full; a protocol error is.
  if (!broken_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

int Channel::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* channel = static_cast<Channel*>(SSL_get_app_data(ssl));
  if (channel == nullptr || channel->origin_.empty()) return 0;
  channel->sessions_->store(channel->origin_, session);
  return 1;  // the cache has taken the reference
}

bool Channel::usable() const noexcept {
  return ssl_ != nullptr && socket_->is_open() && socket_->native_handle() == fd_;
}

bool Channel::pending() const noexcept {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

bool Channel::resumed() const noexcept {
  return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

asio::awaitable<error_code> Channel::wait(asio::socket_base::wait_type type) {
  auto [ec] = co_await socket_->async_wait(type, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  // Closed while we waited (the wait may have completed first): the descriptor may be another's.
  if (!usable()) co_return asio::error::operation_aborted;
  co_return error_code{};
}

namespace {

// What a failed SSL call leaves: the error code, and `failure` in words. `sys_errno` is errno as
// the call left it.
error_code failed(SSL* ssl, int ssl_error, int sys_errno, std::string_view what,
                  std::string& failure) {
  const unsigned long first = ERR_peek_error();
  // ZERO_RETURN: close_notify, or (as unexpected ends are ignored) a bare TCP close.
  if (ssl_error == SSL_ERROR_ZERO_RETURN || (ssl_error == SSL_ERROR_SYSCALL && first == 0)) {
    if (ssl_error == SSL_ERROR_ZERO_RETURN || sys_errno == 0) {
      failure = std::string(what) + ": connection closed by the peer";
      return asio::error::eof;
    }
    const error_code ec(sys_errno, boost::system::system_category());
    failure = std::string(what) + ": " + ec.message();
    return ec;
  }
  const error_code ec(static_cast<int>(first), asio::error::get_ssl_category());
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    failure = "SSL certificate problem: ";
    failure += X509_verify_cert_error_string(verify);
  } else {
    failure = std::string(what) + ": " + queue_text("unknown error");
  }
  return first != 0 ? ec : error_code(asio::ssl::error::unexpected_result);
}

}  // namespace

asio::awaitable<error_code> Channel::handshake(std::string_view host, bool ip_literal,
                                               std::string_view origin) {
  failure_.clear();
  if (ssl_ == nullptr) {
    if (!socket_->is_open()) co_return asio::error::operation_aborted;
    failure_ = "TLS handshake failed: " + queue_text("the connection cannot be set up");
    co_return asio::error::no_memory;
  }
  if (!usable()) co_return asio::error::operation_aborted;
  origin_.assign(origin);
  if (ip_literal && host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string name(host);

  ERR_clear_error();
  if (ip_literal) {
    // No SNI for an address (RFC 6066); the certificate must name it in an IP SAN.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) {
      failure_ = "TLS handshake failed: not an IP address: " + name;
      co_return asio::error::invalid_argument;
    }
  } else {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 ||
        SSL_set1_host(ssl_, name.c_str()) != 1) {
      failure_ = "TLS handshake failed: host name " + name + ": " + queue_text("not accepted");
      co_return asio::error::invalid_argument;
    }
  }

  // Our own reference, so the offered session can be told apart from one stored meanwhile.
  std::unique_ptr<SSL_SESSION, SessionRef> offered;
  if (SSL_SESSION* cached = sessions_->find(origin_)) {
    // The connection gets a copy: OpenSSL marks a TLS 1.3 session used up once a handshake has
    // resumed it, and the cached one is to serve every new connection (a burst of them, too)
    // until the upstream's next ticket replaces it.
    const std::unique_ptr<SSL_SESSION, SessionRef> copy(resumable(cached) ? SSL_SESSION_dup(cached)
                                                                          : nullptr);
    if (copy && SSL_set_session(ssl_, copy.get()) == 1) {
      SSL_SESSION_up_ref(cached);
      offered.reset(cached);
    } else {
      sessions_->drop(origin_);
    }
  }

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl_);
    const int sys_errno = errno;
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const auto ec = co_await wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                             : asio::socket_base::wait_write);
      if (ec) co_return ec;
      continue;
    }
    const error_code ec = failed(ssl_, e, sys_errno, "TLS handshake failed", failure_);
    const long verify = SSL_get_verify_result(ssl_);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      failure_ += " (the certificate is not for " + name + ")";
    // The session may be why the server refused; the next connection starts afresh.
    if (offered && sessions_->find(origin_) == offered.get()) sessions_->drop(origin_);
    co_return ec;
  }
  established_ = true;
  // Refused: a TLS 1.3 server's new ticket only comes after the handshake, so the stale one goes.
  if (offered && SSL_session_reused(ssl_) != 1 && sessions_->find(origin_) == offered.get())
    sessions_->drop(origin_);
  co_return error_code{};
}

asio::awaitable<std::pair<error_code, std::size_t>> Channel::read_some(void* data,
                                                                       std::size_t size) {
  failure_.clear();
  if (!usable()) co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
  if (size == 0) co_return std::pair{error_code{}, std::size_t{0}};
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, data, size, &n);
    const int sys_errno = errno;
    if (r == 1) co_return std::pair{error_code{}, n};
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const auto ec = co_await wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                             : asio::socket_base::wait_write);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN)  // close_notify: the connection may still send its own
      co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    established_ = false;
    const error_code ec = failed(ssl_, e, sys_errno, "TLS read failed", failure_);
    broken_ = ec.category() == asio::error::get_ssl_category();
    // An end without close_notify is an end all the same: whether the body was whole is for the
    // HTTP layer to tell.
    if (ec == asio::error::eof) failure_.clear();
    co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<error_code> Channel::write_all(std::span<const asio::const_buffer> buffers) {
  failure_.clear();
  if (!usable()) co_return asio::error::operation_aborted;
  std::size_t total = 0;
  std::size_t parts_with_data = 0;
  for (const auto& b : buffers) {
    total += b.size();
    if (b.size() != 0) ++parts_with_data;
  }
  // A small request's head and body in one record, hence one send, not one record each.
  std::string joined;
  asio::const_buffer joined_buffer;
  if (parts_with_data > 1 && total <= kCoalesceLimit) {
    joined.reserve(total);
    for (const auto& b : buffers) joined.append(static_cast<const char*>(b.data()), b.size());
    joined_buffer = asio::buffer(joined);
    buffers = std::span<const asio::const_buffer>(&joined_buffer, 1);
  }
  for (const auto& b : buffers) {
    const char* data = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left != 0) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_, data, left, &n);
      const int sys_errno = errno;
      if (r == 1) {
        data += n;
        left -= n;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        const auto ec = co_await wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                               : asio::socket_base::wait_write);
        if (ec) {
          established_ = false;  // a record may be half sent: no close_notify after it
          co_return ec;
        }
        continue;  // the same buffer again, as OpenSSL requires
      }
      established_ = false;
      const error_code ec = failed(ssl_, e, sys_errno, "TLS write failed", failure_);
      broken_ = ec.category() == asio::error::get_ssl_category();
      co_return ec;
    }
  }
  co_return error_code{};
}

}  // namespace velmoran::upstream::tls
