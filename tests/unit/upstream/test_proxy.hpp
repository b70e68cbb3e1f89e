// A forward HTTP proxy on 127.0.0.1 for the client's tests: absolute-form requests are sent on to
// the origin in origin form, CONNECT opens a tunnel, and everything seen is recorded. Blocking
// sockets, a thread per client connection (TestServer's accept loop).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_server.hpp"
#include "upstream/url.hpp"
#include "util/ascii.hpp"

namespace velmoran::upstream::testing {

// One request as the proxy received it: `target` is the absolute URL, or "host:port" for a
// CONNECT; headers keep their order, names lower-cased.
struct ProxiedRequest : RecordedRequest {
  std::string request_line;
  std::string forwarded;  // the request as sent on to the origin, head and body; empty for CONNECT
};

class TestProxy {
 public:
  // How a CONNECT is answered.
  enum class ConnectReply { Tunnel, AuthRequired /* 407 */, BadGateway /* 502 */ };

  TestProxy() : server_([this](Conn& conn) { serve(conn.native_handle()); }) {}
  // Ends the connections still open (a client's idle pool, a tunnel) so their threads can end.
  ~TestProxy() {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  unsigned short port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return server_.accepted(); }

  void set_connect_reply(ConnectReply reply) {
    std::lock_guard lock(m_);
    connect_reply_ = reply;
  }

  std::vector<ProxiedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }
  // Proxy-Authorization of each request in order, nullopt where it had none.
  std::vector<std::optional<std::string>> authorizations() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : requests()) out.push_back(r.header("proxy-authorization"));
    return out;
  }
  std::vector<std::string> connect_targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.method == "CONNECT") out.push_back(r.target);
    return out;
  }
  int connects() const { return static_cast<int>(connect_targets().size()); }
  // Connections the proxy opened to origins, for forwarded requests and tunnels.
  int origin_connections() const {
    std::lock_guard lock(m_);
    return origin_connections_;
  }

 private:
  // A socket the destructor may shut down; closed only here, under the lock, so that a number the
  // kernel hands out again is never shut down by mistake.
  class Socket {
   public:
    // `owned`: closed here at the end; TestServer closes the client connection itself.
    Socket(TestProxy& owner, int fd, bool owned) : owner_(owner), fd_(fd), owned_(owned) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
      if (fd_ < 0) return;
      std::lock_guard lock(owner_.m_);
      owner_.open_.erase(fd_);
      if (owned_) ::close(fd_);
    }
    // False when the proxy is stopping: the caller gives up.
    bool track() {
      std::lock_guard lock(owner_.m_);
      if (owner_.stopping_) return false;
      owner_.open_.insert(fd_);
      return true;
    }
    int fd() const { return fd_; }

   private:
    TestProxy& owner_;
    int fd_;
    bool owned_;
  };

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes read from one socket, consumed by the parsing calls below.
  struct Reader {
    int fd;
    std::string pending;

    bool fill() {
      char buf[16384];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        return true;
      }
    }
    // Up to and without `delim`, which is consumed; nullopt at the end of the stream.
    std::optional<std::string> until(std::string_view delim) {
      std::size_t at;
      while ((at = pending.find(delim)) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::string out = pending.substr(0, at);
      pending.erase(0, at + delim.size());
      return out;
    }
    bool take(std::size_t n, std::string& out) {
      while (pending.size() < n) {
        if (!fill()) return false;
      }
      out.append(pending, 0, n);
      pending.erase(0, n);
      return true;
    }
  };

  static std::string lower(std::string s) {
    for (auto& c : s) c = ascii_lower(c);
    return s;
  }

  static bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (iequals_ascii(trim_ascii(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  }

  // A blocking connection to a loopback origin; -1 when it cannot be made. No lookups: the tests'
  // origins are address literals (or "localhost").
  static int connect_to(const std::string& host, std::uint16_t port) {
    const std::string address = host == "localhost" ? "127.0.0.1" : host;
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      return -1;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void record(const ProxiedRequest& req) {
    std::lock_guard lock(m_);
    requests_.push_back(req);
  }

  void serve(int client_fd) {
    Socket client(*this, client_fd, /*owned=*/false);
    if (!client.track()) return;
    Reader in{client_fd, {}};
    for (;;) {
      const auto head = in.until("\r\n\r\n");
      if (!head) return;
      ProxiedRequest req;
      std::vector<std::pair<std::string, std::string>> raw_headers;  // names as written
      const auto line_end = head->find("\r\n");
      req.request_line = head->substr(0, line_end);
      const auto sp1 = req.request_line.find(' ');
      const auto sp2 = req.request_line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) {
        send_all(client_fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      req.method = req.request_line.substr(0, sp1);
      req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string version = req.request_line.substr(sp2 + 1);
      std::size_t pos = line_end;
      while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head->find("\r\n", start);
        const std::string field = head->substr(start, pos == std::string::npos ? pos : pos - start);
        const auto colon = field.find(':');
        if (colon == std::string::npos) continue;
        std::string name = field.substr(0, colon);
        std::string value(trim_ascii(std::string_view(field).substr(colon + 1)));
        req.headers.emplace_back(lower(name), value);
        raw_headers.emplace_back(std::move(name), std::move(value));
      }

      if (req.method == "CONNECT") {
        record(req);
        if (!tunnel(client_fd, in, req.target)) return;
        continue;  // a refused CONNECT leaves the connection open for another request
      }

      // The body, as it came (content-length or chunked), and decoded for the record.
      std::string raw_body;
      if (const auto te = req.header("transfer-encoding"); te && has_token(*te, "chunked")) {
        for (;;) {
          const auto size_line = in.until("\r\n");
          if (!size_line) return;
          raw_body += *size_line + "\r\n";
          const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
          if (size == 0) {
            for (;;) {  // trailer fields, then the empty line
              const auto trailer = in.until("\r\n");
              if (!trailer) return;
              raw_body += *trailer + "\r\n";
              if (trailer->empty()) break;
            }
            break;
          }
          std::string data;
          if (!in.take(size + 2, data)) return;
          raw_body += data;
          req.body += data.substr(0, size);
        }
      } else if (const auto cl = req.header("content-length")) {
        if (!in.take(std::stoul(*cl), raw_body)) return;
        req.body = raw_body;
      }

      const auto url = parse_url(req.target);
      if (!url || url->https) {  // origin form, or https:// without a CONNECT
        record(req);
        send_all(client_fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      // Hop-by-hop fields stay here, with any the Connection field names; the origin connection
      // is this request's alone.
      std::set<std::string> drop = {
          "proxy-authorization", "proxy-connection", "connection", "keep-alive", "te", "upgrade"};
      if (const auto connection = req.header("connection")) {
        std::string_view list = *connection;
        while (!list.empty()) {
          const auto comma = list.find(',');
          drop.insert(lower(std::string(trim_ascii(list.substr(0, comma)))));
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      req.forwarded = req.method + " " + url->target + " " + version + "\r\n";
      bool has_host = false;
      for (const auto& [name, value] : raw_headers) {
        if (drop.count(lower(name))) continue;
        has_host = has_host || iequals_ascii(name, "host");
        req.forwarded += name + ": " + value + "\r\n";
      }
      if (!has_host) req.forwarded += "Host: " + url->host_field() + "\r\n";
      req.forwarded += "Connection: close\r\n\r\n" + raw_body;
      record(req);
      if (!forward(client_fd, url.value(), req)) return;
    }
  }

  // Sends one request on over a new origin connection and relays the response back as it comes,
  // until the origin closes. False when the client connection is to end.
  bool forward(int client_fd, const Url& url, const ProxiedRequest& req) {
    Socket origin(*this, connect_to(url.host, url.port), /*owned=*/true);
    if (origin.fd() < 0) {
      send_all(client_fd,
               "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (!origin.track()) return false;
    {
      std::lock_guard lock(m_);
      ++origin_connections_;
    }
    if (!send_all(origin.fd(), req.forwarded)) return false;
    ::shutdown(origin.fd(), SHUT_WR);  // the origin's read of a next request ends at once

    std::string head;  // the start of the response, until its framing is known
    std::optional<bool> close_after;
    bool watch_client = true;
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{origin.fd(), POLLIN, 0}, {client_fd, POLLIN, 0}};
      if (::poll(fds, watch_client ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (watch_client && fds[1].revents != 0) {
        // The client gave up (timeout, reset), or its next request is on the way already.
        char c;
        const ssize_t n = ::recv(client_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return false;
        watch_client = false;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::recv(origin.fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!send_all(client_fd, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      if (!close_after) {
        head.append(buf, static_cast<std::size_t>(n));
        close_after = ends_connection(head, req.method);
      }
    }
    // A response the origin cut short, or one that ends only when the connection does.
    return close_after.has_value() && !*close_after;
  }

  // Whether the response in `data` ends with its connection (Connection: close, or no length);
  // nullopt until its final head has come.
  static std::optional<bool> ends_connection(std::string_view data, std::string_view method) {
    for (;;) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view head = data.substr(0, end);
      const int status = head.size() >= 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
      if (status >= 100 && status < 200) {  // interim: the final head follows
        data.remove_prefix(end + 4);
        continue;
      }
      bool close = false, length = false;
      std::size_t pos = head.find("\r\n");
      while (pos != std::string_view::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string_view field =
            head.substr(start, pos == std::string_view::npos ? pos : pos - start);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_ascii(field.substr(0, colon));
        const std::string_view value = trim_ascii(field.substr(colon + 1));
        if (iequals_ascii(name, "connection") && has_token(value, "close")) close = true;
        if (iequals_ascii(name, "content-length")) length = true;
        if (iequals_ascii(name, "transfer-encoding") && has_token(value, "chunked")) length = true;
      }
      const bool bodiless = status == 204 || status == 304 || method == "HEAD";
      return close || (!length && !bodiless);
    }
  }

  // Answers a CONNECT and, when it is granted, carries bytes both ways until both ends have
  // closed (each end's close is passed on as a half-close). False when the client connection is
  // to end.
  bool tunnel(int client_fd, Reader& in, const std::string& target) {
    ConnectReply reply;
    {
      std::lock_guard lock(m_);
      reply = connect_reply_;
    }
    if (reply == ConnectReply::AuthRequired) {
      return send_all(client_fd,
                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    }
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon == std::string::npos ? 0 : colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    Socket origin(*this,
                  reply == ConnectReply::BadGateway || port <= 0 || port > 65535
                      ? -1
                      : connect_to(host, static_cast<std::uint16_t>(port)),
                  /*owned=*/true);
    if (origin.fd() < 0) {
      send_all(client_fd,
               "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    if (!origin.track()) return false;
    {
      std::lock_guard lock(m_);
      ++origin_connections_;
    }
    if (!send_all(client_fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return false;
    // A client may send its first bytes (a TLS ClientHello) without waiting for the 200.
    if (!in.pending.empty() && !send_all(origin.fd(), in.pending)) return false;
    in.pending.clear();

    const int ends[2] = {client_fd, origin.fd()};
    bool open[2] = {true, true};
    char buf[16384];
    while (open[0] || open[1]) {
      pollfd fds[2];
      int which[2];
      nfds_t count = 0;
      for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        fds[count] = {ends[i], POLLIN, 0};
        which[count++] = i;
      }
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        const int from = which[k];
        const int to = 1 - from;
        const ssize_t n = ::recv(ends[from], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open[from] = false;
          ::shutdown(ends[to], SHUT_WR);
        } else if (!send_all(ends[to], std::string_view(buf, static_cast<std::size_t>(n)))) {
          return false;
        }
      }
    }
    return false;
  }

  mutable std::mutex m_;
  std::vector<ProxiedRequest> requests_;
  ConnectReply connect_reply_ = ConnectReply::Tunnel;
  int origin_connections_ = 0;
  std::set<int> open_;
  bool stopping_ = false;
  TestServer server_;  // last: its threads use the members above
};

}  // namespace velmoran::upstream::testing
