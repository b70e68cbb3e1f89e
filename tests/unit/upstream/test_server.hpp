// A scriptable HTTP/1.1 server on 127.0.0.1 for the client's tests: each accepted connection runs
// the test's script on its own thread with blocking socket calls.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::upstream::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;  // the request's bytes as they came, head and body

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// A one-shot flag one thread sets and another waits for, with a bound on the wait.
class Event {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Conn {
 public:
  explicit Conn(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}

  int native_handle() { return sock_.native_handle(); }

  // Reads one request head and its content-length body; nullopt at EOF.
  std::optional<RecordedRequest> read_request() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RecordedRequest req;
    std::string head = pending_.substr(0, end);
    req.raw = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    req.method = line.substr(0, line.find(' '));
    req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    std::size_t length = 0;
    while (pos != std::string::npos) {
      std::size_t start = pos + 2;
      pos = head.find("\r\n", start);
      std::string h =
          head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      auto colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    req.body = pending_.substr(0, length);
    req.raw += req.body;
    pending_.erase(0, length);
    return req;
  }

  bool write(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(data), ec);
    return !ec;
  }

  // True when the peer closes (or resets) the connection within the limit.
  bool wait_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  void close() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Closes with a reset (RST) instead of an orderly end (FIN), as a crashed server's kernel does.
  void reset() {
    boost::system::error_code ec;
    sock_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
  }

 private:
  bool fill() {
    char buf[4096];
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    pending_.append(buf, n);
    return true;
  }

  boost::asio::ip::tcp::socket sock_;
  std::string pending_;
};

class TestServer {
 public:
  using Script = std::function<void(Conn&)>;

  explicit TestServer(Script script)
      : script_(std::move(script)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    boost::asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
    for (auto& t : conns_) t.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      // Blocking calls from here on: the script runs on its own thread.
      auto fd = s.release();
      conns_.emplace_back([this, fd] {
        boost::asio::io_context io;
        Conn conn(boost::asio::ip::tcp::socket(io, boost::asio::ip::tcp::v4(), fd));
        script_(conn);
        conn.close();
      });
      accept();
    });
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0};
};

// A plain response with a content-length body.
inline std::string response(std::string_view status_line, std::string_view body,
                            std::string_view extra_headers = {}) {
  std::string out = "HTTP/1.1 ";
  out += status_line;
  out += "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace velmoran::upstream::testing
