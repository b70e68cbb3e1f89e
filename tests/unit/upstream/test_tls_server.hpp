// A blocking TLS server on 127.0.0.1 for the client's tests: one thread takes connections one
// after another, runs the handshake and then the test's script, and records what it saw.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "upstream/test_ca.hpp"

namespace velmoran::upstream::testing {

// What the server saw on one connection.
struct TlsSeen {
  bool handshake_ok = false;
  std::string handshake_error;  // OpenSSL's words when the handshake failed
  std::string servername;       // SNI; empty when none was sent
  std::string alpn_offered;     // the client's ALPN list, wire format
  bool reused = false;
  int version = 0;
  std::string received;      // application data the script read
  int records_received = 0;  // application data records after the handshake
};

struct TlsServerOptions {
  int min_version = 0;  // 0: OpenSSL's defaults
  int max_version = 0;
  bool handshake = true;  // false: take the TCP connection, then never answer
};

class TlsServer {
 public:
  // Runs after a successful handshake; the connection is closed afterwards without close_notify
  // unless the script sends one.
  using Script = std::function<void(SSL*, TlsSeen&)>;

  TlsServer(const Identity& identity, Script script, TlsServerOptions options = {})
      : script_(std::move(script)), options_(options) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, identity.key.get()) != 1)
      throw std::runtime_error("test TLS server context");
    if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
      // OpenSSL 3 refuses TLS 1.1 and lower unless the security level is 0.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    }
    if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    SSL_CTX_set_alpn_select_cb(ctx_, &TlsServer::select_alpn, nullptr);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("test TLS server socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  unsigned short port() const { return port_; }
  SSL_CTX* native() const { return ctx_; }

  // The record of the `n`th connection (from 0), once the server is done with it; nullopt when it
  // is not done within 2 s.
  std::optional<TlsSeen> seen(std::size_t n) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return seen_.size() > n; }))
      return std::nullopt;
    return seen_[n];
  }

  // Script helpers, blocking.
  static std::string read_exactly(SSL* ssl, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      std::size_t k = 0;
      if (SSL_read_ex(ssl, out.data() + got, n - got, &k) != 1) break;
      got += k;
    }
    out.resize(got);
    return out;
  }
  static std::string read_head(SSL* ssl) {
    std::string out;
    char c;
    std::size_t k;
    while (out.find("\r\n\r\n") == std::string::npos && SSL_read_ex(ssl, &c, 1, &k) == 1) out += c;
    return out;
  }
  static bool write(SSL* ssl, std::string_view data) {
    std::size_t k;
    return data.empty() || SSL_write_ex(ssl, data.data(), data.size(), &k) == 1;
  }
  // True when the client closes within 2 s.
  static bool wait_closed(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  static int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                         const unsigned char* in, unsigned int inlen, void*) {
    auto* seen = static_cast<TlsSeen*>(SSL_get_app_data(ssl));
    seen->alpn_offered.assign(reinterpret_cast<const char*>(in), inlen);
    static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len,
                         SSL* ssl, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 1 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA &&
        SSL_is_init_finished(ssl))
      ++static_cast<TlsSeen*>(arg)->records_received;
  }

  void serve() {
    // The server's own writes to a client that has gone must not end the test binary; a SIGPIPE
    // raised on this thread stays pending here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{2, 0};  // nothing a test does waits this long: a stuck script gives up
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      TlsSeen seen;
      if (options_.handshake) {
        handle(fd, seen);
      } else {
        wait_closed(fd);
      }
      ::close(fd);
      std::lock_guard lock(m_);
      seen_.push_back(std::move(seen));
      cv_.notify_all();
    }
  }

  void handle(int fd, TlsSeen& seen) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_app_data(ssl, &seen);
    SSL_set_msg_callback(ssl, &TlsServer::on_message);
    SSL_set_msg_callback_arg(ssl, &seen);
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        seen.servername = name;
      seen.reused = SSL_session_reused(ssl) == 1;
      seen.version = SSL_version(ssl);
      script_(ssl, seen);
    } else {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      seen.handshake_error = buf;
      ERR_clear_error();
    }
    SSL_free(ssl);
  }

  Script script_;
  TlsServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TlsSeen> seen_;
};

}  // namespace velmoran::upstream::testing
