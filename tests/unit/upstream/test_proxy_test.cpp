// The test proxy itself, driven over plain sockets with TestServer as the origin, so that the
// client's proxy tests stand on a proxy known to work.
#include "test_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <memory>

namespace velmoran::upstream::testing {
namespace {

using namespace std::chrono_literals;

// A blocking client socket with a bound on every read, so a fault shows as a short read.
class Client {
 public:
  // A failed connect is not reported here. It shows through connected(), or as a send that returns
  // false.
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The two seconds bound each recv call, not a whole read(), so a reply that trickles in can
    // take longer in total.
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Destruction is how this class ends its side of a connection, so a test that needs the client
  // to close puts it in an inner block.
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // One send call has to take everything, and a partial write counts as failure. MSG_NOSIGNAL
  // turns a write to a closed peer into a false return, where SIGPIPE would kill the test process.
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // `n` bytes, or fewer when the peer closes or goes quiet.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asking for no more than what is still missing leaves later bytes in the socket for the
      // next read. With n = 5000 the first call asks for 4096 and, if that fills, the second asks
      // for 904.
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Up to and with the first "\r\n\r\n": a response head.
  std::string read_head() {
    std::string out;
    while (!out.ends_with("\r\n\r\n")) {
      // Going byte by byte keeps the read from running past the blank line, so a body or tunnelled
      // bytes stay available to read().
      const std::string c = read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  // True when the peer has closed: the next read sees the end, not a timeout or more bytes.
  bool at_end() {
    char c;
    // A reset or a timeout gives -1 and so counts as false. A stray byte also gives false, and is
    // consumed.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Exactly `n` bytes from a raw socket (an origin script's side of a tunnel).
std::string recv_exact(int fd, std::size_t n) {
  // The string is sized first so that recv can write straight into it. The resize at the end cuts
  // off whatever was not filled.
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    // No timeout is set here, unlike in Client, so an origin script waits until its peer sends or
    // closes.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// ASSERT_EQ needs a function returning void, and its failure leaves only this function: the
// calling script carries on.
void send_raw(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Tests read exactly this many bytes after a CONNECT, which leaves the stream at the first
// tunnelled byte.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// An origin that answers each connection's one request with the next of `replies`, and keeps
// what it was sent.
class Origin {
 public:
  // The script returns after one reply and TestServer then closes the connection, so two requests
  // need two connections.
  explicit Origin(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_([this](Conn& conn) {
          auto req = conn.read_request();
          if (!req) return;
          std::string reply;
          {
            // Scripts run on one thread per connection, while the test reads seen_ from its own.
            std::lock_guard lock(m_);
            seen_.push_back(*req);
            // The index follows the push, so the first request makes the size 1 and takes
            // replies_[0]. A request beyond the list makes at() throw on the script's thread,
            // which ends the process.
            reply = replies_.at(seen_.size() - 1);
          }
          conn.write(reply);
        }) {}

  unsigned short port() const { return server_.port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return server_.accepted(); }
  std::vector<RecordedRequest> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> replies_;
  std::vector<RecordedRequest> seen_;
  // Declared last so that it starts after the members its script uses, and is destroyed first,
  // joining the script threads while those members still exist.
  TestServer server_;
};

// Two requests share one client connection, yet each gets its own origin connection. The checks
// compare three views: what the client got, what the proxy recorded and what the origin received.
TEST(TestProxy, ForwardsInOriginFormAndRelaysEachResponseAsItCame) {
  // The uneven spacing in X-Odd would be lost if the proxy parsed the response headers and wrote
  // them out again.
  const std::string first = response("201 Created", "hello", "X-Odd:   spaced  \r\n");
  // The empty chunk is the terminator "0\r\n\r\n". Comparing raw bytes shows that the chunk
  // framing reaches the client undecoded.
  const std::string second = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("ab") +
                             chunk("cd") + chunk("");
  Origin origin({first, second});
  TestProxy proxy;
  const std::string base = "http://" + origin.authority();

  Client client(proxy.port());
  ASSERT_TRUE(client.connected());
  // Connection names X-Hop, which makes it a header for this hop alone. It has to vanish along
  // with the Proxy- headers, while X-Keep goes through.
  ASSERT_TRUE(client.send("POST " + base + "/v1/x?q=1 HTTP/1.1\r\nHost: " + origin.authority() +
                          "\r\nProxy-Authorization: Basic b25l\r\nProxy-Connection: keep-alive\r\n"
                          "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Keep: 1\r\n"
                          "Content-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(client.read(first.size()), first);
  // The same client connection carries the next request.
  ASSERT_TRUE(client.send("GET " + base + " HTTP/1.1\r\nHost: " + origin.authority() +
                          "\r\nProxy-Authorization: Basic dHdv\r\n\r\n"));
  EXPECT_EQ(client.read(second.size()), second);

  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_EQ(origin.accepted(), 2);
  EXPECT_EQ(proxy.origin_connections(), 2);
  EXPECT_EQ(proxy.connects(), 0);
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{base + "/v1/x?q=1", base}));
  EXPECT_EQ(proxy.authorizations(),
            (std::vector<std::optional<std::string>>{"Basic b25l", "Basic dHdv"}));
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "POST " + base + "/v1/x?q=1 HTTP/1.1");
  // Kept headers stay in the order they were sent, and the proxy's own Connection: close follows
  // them, just before the blank line.
  EXPECT_EQ(requests[0].forwarded, "POST /v1/x?q=1 HTTP/1.1\r\nHost: " + origin.authority() +
                                       "\r\nX-Keep: 1\r\nContent-Length: 5\r\n"
                                       "Connection: close\r\n\r\nhello");

  const auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x?q=1");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].header("host"), origin.authority());
  EXPECT_EQ(seen[0].header("x-keep"), "1");
  for (const auto& req : seen) {
    EXPECT_FALSE(req.header("proxy-authorization"));
    EXPECT_FALSE(req.header("proxy-connection"));
    EXPECT_FALSE(req.header("x-hop"));
    EXPECT_EQ(req.header("connection"), "close");
  }
  EXPECT_EQ(seen[1].method, "GET");
  // The second URL has no path at all, so the proxy has to supply "/".
  EXPECT_EQ(seen[1].target, "/");
}

TEST(TestProxy, ForwardsAChunkedBodyAsWritten) {
  const std::string reply = response("200 OK", "ok");
  Origin origin({reply});
  TestProxy proxy;
  Client client(proxy.port());
  // Two chunks, an extension and a trailer: the decoded body is "hello" plus "!", while the
  // forwarded bytes must keep every part.
  const std::string body = "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n";
  ASSERT_TRUE(client.send("POST http://" + origin.authority() + "/up HTTP/1.1\r\nHost: " +
                          origin.authority() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
  EXPECT_EQ(client.read(reply.size()), reply);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "hello!");
  // The check uses the proxy's record because Conn::read_request frames bodies by content-length
  // alone and would record this one as empty.
  EXPECT_TRUE(requests[0].forwarded.ends_with("Connection: close\r\n\r\n" + body))
      << requests[0].forwarded;
}

// A response whose end is the end of its connection ends the client's connection too.
TEST(TestProxy, EndsTheClientConnectionWithACloseDelimitedResponse) {
  // The first reply has no length, so only the close marks its end. The second has a length but
  // announces the close in a header.
  for (const std::string& reply : {
           std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end"),
           response("200 OK", "body", "Connection: close\r\n"),
       }) {
    SCOPED_TRACE(reply);
    Origin origin({reply});
    TestProxy proxy;
    Client client(proxy.port());
    ASSERT_TRUE(client.send("GET http://" + origin.authority() +
                            "/ HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
    EXPECT_EQ(client.read(reply.size()), reply);
    EXPECT_TRUE(client.at_end());
  }
}

TEST(TestProxy, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  // The first target has no scheme or host, and the second is absolute but not plain http.
  for (const std::string target : {"/v1/chat", "https://127.0.0.1:1/"}) {
    TestProxy proxy;
    Client client(proxy.port());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 400 ")) << target;
    EXPECT_TRUE(client.at_end());
    // A refused request is still recorded, though no origin connection is opened for it.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});
    EXPECT_EQ(proxy.origin_connections(), 0);
  }
}

TEST(TestProxy, TunnelsAConnectBothWays) {
  // Declared before the origin, so it outlives the script thread that sets it.
  Event origin_saw_end;
  TestServer origin([&](Conn& conn) {
    const int fd = conn.native_handle();
    // Leaving early makes the server close the connection, which the client sees as a short read.
    if (recv_exact(fd, 4) != "ping") return;
    send_raw(fd, "pong");
    if (recv_exact(fd, 4) != "more") return;
    send_raw(fd, "done");
    char c;
    if (::recv(fd, &c, 1, 0) == 0) origin_saw_end.set();
  });
  TestProxy proxy;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  {
    Client client(proxy.port());
    // The first tunnelled bytes ride with the CONNECT, as a TLS client may send them.
    ASSERT_TRUE(client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nProxy-Authorization: Basic dA==\r\n\r\nping"));
    EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
    EXPECT_EQ(client.read(4), "pong");
    ASSERT_TRUE(client.send("more"));
    EXPECT_EQ(client.read(4), "done");
  }
  // The close has to travel through the proxy to another thread, so the test waits for it instead
  // of checking at once.
  EXPECT_TRUE(origin_saw_end.wait_for(1s)) << "the client's close did not reach the origin";
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_EQ(proxy.connect_targets(), std::vector<std::string>{authority});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::optional<std::string>>{"Basic dA=="});
  EXPECT_EQ(proxy.requests()[0].request_line, "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(origin.accepted(), 1);
}

TEST(TestProxy, PassesOnTheOriginsClose) {
  // The server closes the connection as soon as the script returns, and that is the close the
  // client must see.
  TestServer origin([](Conn& conn) { send_raw(conn.native_handle(), "bye"); });
  TestProxy proxy;
  Client client(proxy.port());
  ASSERT_TRUE(
      client.send("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n"));
  // The extra 3 bytes are "bye". One read covers both parts, whether they arrive together or
  // apart.
  EXPECT_EQ(client.read(kEstablished.size() + 3), std::string(kEstablished) + "bye");
  EXPECT_TRUE(client.at_end());
}

TEST(TestProxy, RefusesAConnectOnDemand) {
  TestServer origin([](Conn&) {});
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    // 407 leaves the connection open for a CONNECT with credentials.
    TestProxy proxy;
    proxy.set_connect_reply(TestProxy::ConnectReply::AuthRequired);
    Client client(proxy.port());
    ASSERT_TRUE(client.send(connect));
    // The head is all that is read here, so the later comparison with kEstablished holds only if
    // no body followed the 407.
    const std::string refused = client.read_head();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 407 ")) << refused;
    EXPECT_NE(refused.find("\r\nProxy-Authenticate: Basic"), std::string::npos);
    // The setting changes while the client stays connected, so the proxy has to consult it for
    // each CONNECT and not once per connection.
    proxy.set_connect_reply(TestProxy::ConnectReply::Tunnel);
    ASSERT_TRUE(client.send(connect));
    EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
    EXPECT_EQ(proxy.connects(), 2);
  }
  {
    TestProxy proxy;
    proxy.set_connect_reply(TestProxy::ConnectReply::BadGateway);
    Client client(proxy.port());
    ASSERT_TRUE(client.send(connect));
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 502 "));
    EXPECT_TRUE(client.at_end());
    EXPECT_EQ(proxy.connects(), 1);
    // This 502 is given on demand, without trying the origin.
    EXPECT_EQ(proxy.origin_connections(), 0);
  }
  EXPECT_EQ(origin.accepted(), 1);  // the granted tunnel only
}

TEST(TestProxy, AnswersBadGatewayWhenTheOriginIsDown) {
  // A port with no listener: bound, then let go.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  const std::string authority = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  TestProxy proxy;
  // A CONNECT must also get the 502, so the proxy cannot announce the tunnel before its own
  // connect has succeeded. Each request uses a new client because the proxy closes after refusing.
  for (const std::string& request :
       {"CONNECT " + authority + " HTTP/1.1\r\n\r\n",
        "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"}) {
    Client client(proxy.port());
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(client.read_head().starts_with("HTTP/1.1 502 ")) << request;
    EXPECT_TRUE(client.at_end());
  }
}

// A client's idle pooled connection and an open tunnel do not hold the proxy up at its end.
TEST(TestProxy, EndsOpenConnectionsWhenDestroyed) {
  const std::string reply = response("200 OK", "x");
  Origin origin({reply});
  // The script holds the origin's end open for up to 2s, longer than the 1s allowed below, so a
  // proxy that waited for the origin to finish would fail the test.
  TestServer quiet([](Conn& conn) { conn.wait_closed(2s); });
  // Held by pointer so that the proxy can be destroyed while both clients and both servers are
  // still alive.
  auto proxy = std::make_unique<TestProxy>();
  Client idle(proxy->port());
  ASSERT_TRUE(idle.send("GET http://" + origin.authority() +
                        "/ HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
  // Reading the whole reply first makes this connection idle, not one in mid-response.
  ASSERT_EQ(idle.read(reply.size()), reply);
  Client tunnel(proxy->port());
  ASSERT_TRUE(
      tunnel.send("CONNECT 127.0.0.1:" + std::to_string(quiet.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);

  const auto start = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(idle.at_end());
  EXPECT_TRUE(tunnel.at_end());
}

}  // namespace
}  // namespace velmoran::upstream::testing
