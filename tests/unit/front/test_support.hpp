// An in-process server on an ephemeral port, and a plain blocking HTTP/1.1 client that writes
// exact bytes and parses what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "app/server.hpp"
#include "config/config.hpp"
#include "front/listener.hpp"
#include "front/router.hpp"

namespace velmoran::front::test {

using app::Server;
using proxy::AppState;

inline config::Config test_config() {
  config::Config cfg;
  cfg.server.bind = "127.0.0.1:0";
  // Unreachable outbound addresses, so nothing here can leave the machine.
  cfg.server.upstream_url = "http://127.0.0.1:9/v1";
  cfg.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  return cfg;
}

// The service router plus whatever routes a test adds, served on 127.0.0.1:0 by two workers.
class RunningServer {
 public:
  explicit RunningServer(std::function<void(Router&)> extra = {},
                         config::Config cfg = test_config(), limits::Connection conn_limits = {}) {
    auto server = Server::create(std::move(cfg));
    if (!server) throw std::runtime_error(server.error().display());
    auto state = server->state().clone();
    if (!state) throw std::runtime_error(state.error().display());
    state_ = std::make_shared<const AppState>(std::move(state).value());
    auto router = app::service_router(state_);
    if (extra) extra(*router);
    auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto listener = Listener::bind(ep, router, 2, conn_limits);
    if (!listener) throw std::runtime_error(listener.error().display());
    listener_ = std::move(listener).value();
    port_ = listener_->local_endpoint().port();
    thread_ = std::thread([this] { (void)listener_->run(); });
  }
  ~RunningServer() {
    listener_->stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  const AppState& state() const { return *state_; }
  Listener& listener() { return *listener_; }

 private:
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<Listener> listener_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  bool complete = false;  // the body ended as framed (last chunk or full length)
  std::vector<std::string> chunks;

  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
  }
};

class Client {
 public:
  // `receive_buffer`: a small one makes the server's writes stop part-way while nothing reads.
  explicit Client(unsigned short port, int family = AF_INET, int receive_buffer = 0) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads more bytes into the buffer; false on EOF, error or time-out.
  bool fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Whether the server closed the connection (EOF or reset) within the receive time-out.
  bool closed_by_peer() {
    for (;;) {
      if (!buf_.empty()) return false;
      char c;
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.push_back(c);
    }
  }
  std::optional<std::string> read_line() {
    for (;;) {
      const auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Everything received but not yet parsed.
  std::string take() {
    std::string s;
    s.swap(buf_);
    return s;
  }
  bool read_exact(std::size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  // One response; `head` for answers to HEAD requests; `on_chunk` sees each chunk as it arrives.
  HttpResponse read_response(bool head = false,
                             const std::function<void(const std::string&)>& on_chunk = {}) {
    HttpResponse r;
    auto status = read_line();
    if (!status || status->size() < 12) return r;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto line = read_line();
      if (!line) return r;
      if (line->empty()) break;
      const auto colon = line->find(':');
      std::string name = line->substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    if (head || r.status == 100) {
      r.complete = true;
      return r;
    }
    const std::string* te = r.header("transfer-encoding");
    if (te != nullptr && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        auto size_line = read_line();
        if (!size_line) return r;
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          read_line();
          r.complete = true;
          return r;
        }
        std::string data;
        if (!read_exact(size + 2, data)) return r;
        data.resize(size);
        if (on_chunk) on_chunk(data);
        r.chunks.push_back(data);
        r.body += data;
      }
    }
    if (const std::string* cl = r.header("content-length")) {
      r.complete = read_exact(std::stoul(*cl), r.body);
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    r.complete = true;
    return r;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Awaits `op` from the calling thread, as the signal thread does: the workers do the work.
template <class T>
T await_here(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  return result.get();
}

// Polls for a condition set by a server thread; the bound only keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace velmoran::front::test
