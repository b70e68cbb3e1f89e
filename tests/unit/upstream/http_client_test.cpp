#include "upstream/http_client.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "upstream/http_transfer.hpp"
#include "upstream/test_ca.hpp"
#include "upstream/test_proxy.hpp"
#include "upstream/test_server.hpp"
#include "upstream/test_tls_server.hpp"
#include "upstream/tls.hpp"
#include "upstream/transport_error.hpp"

namespace velmoran::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Conn;
using testing::Event;
using testing::RecordedRequest;
using testing::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // The tests talk to 127.0.0.1 directly, whatever proxy the environment names.
  static void SetUpTestSuite() { ::setenv("no_proxy", "*", 1); }

  static std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
    auto client = HttpClient::create(options);
    EXPECT_TRUE(client.ok());
    return client.ok() ? client.value() : nullptr;
  }

  // Runs the coroutine made by `body` on a fresh io_context in this thread, to completion. The
  // context is stopped then: the pool's idle limit would keep it running.
  template <class F>
  static void run(F&& body) {
    asio::io_context io;
    asio::co_spawn(io, body(), [&io](std::exception_ptr e) {
      io.stop();
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Keeps the io_context busy until the server has judged the connection (at most 1.5 s), so a
  // close that only happens when the io_context ends would come too late.
  static asio::awaitable<void> until_ready(const std::shared_future<bool>& f) {
    for (int i = 0; i < 150 && f.wait_for(0s) != std::future_status::ready; ++i)
      co_await sleep(10ms);
  }

  static OutboundRequest request(std::string url, std::string body = R"({"model":"m"})") {
    return OutboundRequest{std::move(url), {}, std::move(body)};
  }

  // What a streamed call delivered, read to its end.
  struct StreamRead {
    std::string data;
    std::size_t first = 0;  // size of the first chunk
    bool ended = false;     // a clean end, not an error
  };

  // Reads a streamed call to its end; with `pauses`, now and then stays busy for a moment
  // between chunks instead of waiting for the next one at once; `busy_after_head` before the
  // first.
  static asio::awaitable<void> read_stream(std::shared_ptr<HttpClient> client, std::string url,
                                           StreamRead& out, std::mt19937* pauses = nullptr,
                                           std::chrono::milliseconds busy_after_head = {}) {
    auto call = request(std::move(url));
    call.streamed = true;
    auto t = co_await client->post(std::move(call));
    if (!t.ok()) co_return;
    if (busy_after_head.count() > 0) co_await sleep(busy_after_head);
    for (;;) {
      Chunk chunk = co_await (*t)->next();
      if (chunk.kind != Chunk::Kind::Data) {
        out.ended = chunk.kind == Chunk::Kind::End;
        co_return;
      }
      if (out.data.empty()) out.first = chunk.data.size();
      out.data += chunk.data;
      if (pauses != nullptr && (*pauses)() % 3 == 0) {
        co_await sleep(std::chrono::milliseconds((*pauses)() % 2));
      }
    }
  }

  enum class Framing { Chunked, Trailers, Length, Close };

  // A 200 answer carrying `events` as its body, framed as asked (each event its own chunk).
  static std::string answer_wire(Framing framing, const std::vector<std::string>& events) {
    const bool chunked = framing == Framing::Chunked || framing == Framing::Trailers;
    std::string body;
    for (const auto& e : events) body += chunked ? testing::chunk(e) : e;
    switch (framing) {
      case Framing::Chunked:
        return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
      case Framing::Trailers:
        return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-t\r\n\r\n" + body +
               "0\r\nx-t: 1\r\n\r\n";
      case Framing::Length:
        return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
      case Framing::Close:
        return "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + body;
    }
    return {};
  }

  // A call whose outcome the test does not wait for (a coroutine function, not a capturing
  // lambda: its arguments then live in its own frame).
  static asio::awaitable<void> post_and_drop(std::shared_ptr<HttpClient> client, std::string url) {
    (void)co_await client->post(request(std::move(url)));
  }
};

// What a call that failed says, and the client's ways of reading the answer both see it.
struct CallOutcome {
  std::optional<TransportError> error;
  unsigned status = 0;
  std::string body;

  std::string describe() const {
    if (error) return "failed: " + error_chain(*error);
    return "answered " + std::to_string(status) + " with " + std::to_string(body.size()) +
           " bytes: " + body.substr(0, 40);
  }
};

asio::awaitable<void> call_once(std::shared_ptr<HttpClient> client, std::string url,
                                CallOutcome& out) {
  // A named request: GCC 12 destroys a braced temporary inside co_await twice.
  OutboundRequest req{std::move(url), {}, R"({"model":"m"})"};
  auto t = co_await client->post(std::move(req));
  if (!t.ok()) {
    out.error = t.error();
    co_return;
  }
  out.status = (*t)->head().status;
  auto body = co_await (*t)->read_all();
  if (body.ok()) {
    out.body = std::move(body).value();
  } else {
    out.error = body.error();
  }
}

// --- Whole responses ----------------------------------------------------------------------------

struct WholeCase {
  const char* name;
  std::string wire;  // everything the server answers
  unsigned status;
  const char* reason;
  Headers headers;
  std::string body;
};

TEST_F(HttpClientTest, ReadsStatusReasonHeadersAndWholeBody) {
  const std::vector<WholeCase> cases = {
      {"ok",
       testing::response("200 OK", R"({"a":1})", "X-Request-Id:   abc \r\n"),
       200,
       "OK",
       {{"content-length", "7"}, {"x-request-id", "abc"}},
       R"({"a":1})"},
      {"rate limited with repeated headers",
       testing::response("429 Too Many Requests", R"({"error":"slow down"})",
                         "X-RateLimit-Remaining-Requests: 0\r\nx-ratelimit-reset: 1s\r\n"
                         "x-ratelimit-reset: 2s\r\n"),
       429,
       "Too Many Requests",
       {{"content-length", "21"},
        {"x-ratelimit-remaining-requests", "0"},
        {"x-ratelimit-reset", "1s"},
        {"x-ratelimit-reset", "2s"}},
       R"({"error":"slow down"})"},
      {"interim head dropped",
       "HTTP/1.1 100 Continue\r\nx-interim: yes\r\n\r\n" +
           testing::response("503 Service Unavailable", ""),
       503,
       "Service Unavailable",
       {{"content-length", "0"}},
       ""},
      {"blanks before the status code",
       "HTTP/1.1  201 Created\r\ncontent-length: 2\r\n\r\nok",
       201,
       "Created",
       {{"content-length", "2"}},
       "ok"},
      {"chunked",
       "HTTP/1.1 400 Bad Request\r\ntransfer-encoding: chunked\r\n\r\n" + testing::chunk("{\"e\"") +
           testing::chunk(":1}") + "0\r\n\r\n",
       400,
       "Bad Request",
       {{"transfer-encoding", "chunked"}},
       R"({"e":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Conn& conn) {
      if (conn.read_request()) conn.write(c.wire);
    });
    auto client = make_client();
    std::optional<ResponseHead> head;
    std::optional<Result<std::string, TransportError>> body;
    run([&]() -> asio::awaitable<void> {
      auto t = co_await client->post(request(server.url()));
      if (!t.ok()) {
        ADD_FAILURE() << t.error().debug;
        co_return;
      }
      head = (*t)->head();
      body.emplace(co_await (*t)->read_all());
    });
    ASSERT_TRUE(head && body);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->reason, c.reason);
    EXPECT_EQ(head->headers, c.headers);
    ASSERT_TRUE(body->ok()) << body->error().debug;
    EXPECT_EQ(body->value(), c.body);
  }
}

// --- What the server receives -------------------------------------------------------------------

TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> user_agent;
  };
  const std::vector<Case> cases = {
      {"no user agent given", {{"authorization", "Token abc"}}, std::nullopt},
      {"user agent given",
       {{"authorization", "Bearer k1"}, {"user-agent", "tool/1.0"}, {"content-type", "text/plain"}},
       "tool/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<RecordedRequest> seen;
    TestServer server([&](Conn& conn) {
      if (auto req = conn.read_request()) {
        seen.set_value(*req);
        conn.write(testing::response("200 OK", "{}"));
      }
    });
    auto client = make_client();
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    run([&]() -> asio::awaitable<void> {
      // A named request: GCC 12 destroys a braced temporary inside co_await twice.
      OutboundRequest req{server.url("/v1//chat/completions"), c.headers, body};
      auto t = co_await client->post(std::move(req));
      EXPECT_TRUE(t.ok());
      if (t.ok()) (void)co_await (*t)->read_all();
    });
    RecordedRequest req = seen.get_future().get();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1//chat/completions");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(req.header("authorization"), c.headers[0].second);
    EXPECT_EQ(req.header("user-agent"), c.user_agent);
    EXPECT_EQ(req.header("expect"), std::nullopt);
    int content_types = 0;
    for (const auto& h : req.headers) content_types += h.first == "content-type";
    EXPECT_EQ(content_types, 1);
  }
}

// The bytes on the wire, head and body in one write: the request line in origin form, Host, the
// caller's fields in order with the JSON type and the length last, nothing more.
TEST_F(HttpClientTest, WritesTheRequestBytesExactly) {
  std::promise<RecordedRequest> seen;
  TestServer server([&](Conn& conn) {
    if (auto req = conn.read_request()) {
      seen.set_value(*req);
      conn.write(testing::response("200 OK", "{}"));
    }
  });
  auto client = make_client();
  CallOutcome got;
  run([&]() -> asio::awaitable<void> {
    OutboundRequest req{server.url("/v1/chat/completions?x=1#frag"),
                        {{"authorization", "Bearer k"}, {"x-empty", ""}},
                        R"({"model":"m"})"};
    auto t = co_await client->post(std::move(req));
    if (t.ok()) got.body = (co_await (*t)->read_all()).value();
  });
  EXPECT_EQ(got.body, "{}");
  EXPECT_EQ(
      seen.get_future().get().raw,
      "POST /v1/chat/completions?x=1 HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server.port()) +
          "\r\nauthorization: Bearer k\r\nx-empty: \r\ncontent-type: application/json\r\n"
          "content-length: 13\r\n\r\n{\"model\":\"m\"}");
}

// An upstream on an IPv6 address, written in brackets.
TEST_F(HttpClientTest, ReachesAnIpv6Upstream) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) acceptor.listen(4, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  std::string host_field;
  std::thread server([&] {
    Conn conn(acceptor.accept());
    if (auto req = conn.read_request()) {
      host_field = req->header("host").value_or("");
      conn.write(testing::response("200 OK", "{}"));
    }
  });
  const std::string origin = "[::1]:" + std::to_string(acceptor.local_endpoint().port());
  CallOutcome got;
  run([&] { return call_once(make_client(), "http://" + origin + "/v1/x", got); });
  server.join();
  EXPECT_EQ(got.body, "{}") << got.describe();
  EXPECT_EQ(host_field, origin);
}

// --- Streams ------------------------------------------------------------------------------------

TEST_F(HttpClientTest, HeadBeforeBodyAndChunksAsTheyArrive) {
  Event got_head, got_first;
  std::atomic<bool> head_in_time{false}, first_in_time{false};
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    conn.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
    head_in_time = got_head.wait_for(2s);
    conn.write(testing::chunk("data: first\n\n"));
    first_in_time = got_first.wait_for(2s);
    conn.write(testing::chunk("data: second\n\n") + "0\r\n\r\n");
  });
  auto client = make_client();
  std::vector<Chunk> chunks;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    got_head.set();
    if (!t.ok()) co_return;
    for (;;) {
      Chunk c = co_await (*t)->next();
      if (chunks.empty()) got_first.set();
      bool last = c.kind != Chunk::Kind::Data;
      chunks.push_back(std::move(c));
      if (last) break;
    }
  });
  EXPECT_TRUE(head_in_time) << "post() waited for the body";
  EXPECT_TRUE(first_in_time) << "next() held the first chunk back";
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data, "data: first\n\n");
  EXPECT_EQ(chunks[1].data, "data: second\n\n");
  EXPECT_EQ(chunks[2].kind, Chunk::Kind::End);
}

TEST_F(HttpClientTest, KeepsDataThatArrivesBeforeTheFirstRead) {
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + testing::chunk("early") +
               "0\r\n\r\n");
  });
  auto client = make_client();
  std::optional<Result<std::string, TransportError>> body;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    co_await sleep(100ms);
    body.emplace(co_await (*t)->read_all());
  });
  ASSERT_TRUE(body && body->ok());
  EXPECT_EQ(body->value(), "early");
}

// An answer the server sends in one write: the reader gets its first event at once, not
// after everything that arrived behind it, and nothing is lost or reordered, whatever ends the
// body, also when the end comes in the same read as the head.
TEST_F(HttpClientTest, ReaderGetsTheStartOfABurstAtOnce) {
  struct Case {
    const char* name;
    const char* interim;  // heads sent before the answer's own
    Framing framing;
    int events;
    // The head comes alone and the body while the reader is busy elsewhere, not waiting.
    bool reader_busy = false;
  };
  const Case cases[] = {
      {"chunked", "", Framing::Chunked, 200},
      {"chunked, ends in the first read", "", Framing::Chunked, 3},
      {"trailers", "", Framing::Trailers, 200},
      {"content-length", "", Framing::Length, 200},
      {"close", "", Framing::Close, 200},
      {"interim heads",
       "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
       Framing::Chunked, 200},
      {"body arrives while the reader is busy", "", Framing::Chunked, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    std::string body;
    for (int i = 0; i < c.events; ++i) {
      events.push_back("data: {\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                       std::string(250, static_cast<char>('a' + i % 26)) + "\"}\n\n");
      body += events.back();
    }
    const std::string wire = std::string(c.interim) + answer_wire(c.framing, events);
    TestServer server([&](Conn& conn) {
      if (!conn.read_request()) return;
      if (c.reader_busy) {
        const auto head_end = wire.find("\r\n\r\n") + 4;
        if (!conn.write(wire.substr(0, head_end))) return;
        std::this_thread::sleep_for(20ms);
        conn.write(wire.substr(head_end));
      } else {
        conn.write(wire);
      }
    });
    StreamRead got;
    run([&] {
      return read_stream(make_client(), server.url(), got, nullptr, c.reader_busy ? 80ms : 0ms);
    });
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.data.size(), body.size());
    EXPECT_TRUE(got.data == body) << "the body was changed on the way";
    if (c.events >= 100) {
      EXPECT_LT(got.first, body.size() / 4) << "the first chunk waited for the rest of the burst";
    }
  }
}

// The body as sent, whatever the framing and whatever the timing: pieces of any size, split
// anywhere (also inside chunk sizes and line ends), while the reader alternates between waiting
// and being busy, so reads stop and start again at many points.
TEST_F(HttpClientTest, StreamedBodyArrivesWholeWhateverTheTiming) {
  const Framing framings[] = {Framing::Chunked, Framing::Length, Framing::Close};
  for (unsigned n = 0; n < std::size(framings); ++n) {
    const Framing framing = framings[n];
    SCOPED_TRACE(n);
    std::mt19937 rng(7 + n);
    std::vector<std::string> events;
    std::string body;
    for (int i = 0; body.size() < 150'000; ++i) {
      events.push_back("data: " + std::to_string(i) + " " +
                       std::string(rng() % 3000, static_cast<char>('a' + i % 26)) + "\n\n");
      body += events.back();
    }
    const std::string wire = answer_wire(framing, events);
    TestServer server([&](Conn& conn) {
      if (!conn.read_request()) return;
      std::mt19937 server_rng(11);
      for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = std::min<std::size_t>(1 + server_rng() % 6000, wire.size() - at);
        if (!conn.write(wire.substr(at, n))) return;
        at += n;
        if (server_rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    StreamRead got;
    run([&] { return read_stream(make_client(), server.url(), got, &rng); });
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.data.size(), body.size());
    EXPECT_TRUE(got.data == body) << "the body was changed on the way";
  }
}

TEST_F(HttpClientTest, SlowConsumerHoldsOneBoundedBuffer) {
  constexpr std::size_t kTotal = 50u << 20;
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string block(1u << 20, 'x');
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
      if (!conn.write(block)) return;
    }
  });
  auto client = make_client();
  std::size_t received = 0;
  std::size_t peak = 0;
  bool ended = false;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    auto* transfer = dynamic_cast<detail::HttpTransfer*>(t->get());
    // Nobody reads for a while: the data keeps coming, but the client must stop taking it.
    co_await sleep(200ms);
    for (;;) {
      Chunk c = co_await (*t)->next();
      if (c.kind != Chunk::Kind::Data) {
        ended = c.kind == Chunk::Kind::End;
        break;
      }
      received += c.data.size();
    }
    peak = transfer->peak_buffered();
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, kTotal);
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, detail::HttpTransfer::kBufferLimit);
}

// --- Failures -----------------------------------------------------------------------------------

unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(HttpClientTest, FailuresBeforeTheHeadComeOutOfPost) {
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
    bool connect;
    std::string message_prefix;
    std::vector<std::string> causes;
  };
  const auto port = std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"connection refused",
       "http://127.0.0.1:" + port + "/v1/chat/completions",
       {},
       true,
       "Couldn't connect to server: Failed to connect to 127.0.0.1 port " + port,
       {}},
      {"malformed url",
       "http://[::1/chat/completions",
       {},
       false,
       "URL using bad/illegal format",
       {}},
      {"scheme that is not http", "ftp://127.0.0.1/x", {}, false, "Unsupported protocol", {}},
      {"header value with a line break",
       "http://127.0.0.1:" + port + "/",
       {{"authorization", "Bearer a\r\nx-injected: 1"}},
       false,
       "Invalid request: invalid value for header \"authorization\"",
       {"invalid value for header \"authorization\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    std::optional<TransportError> error;
    run([&]() -> asio::awaitable<void> {
      OutboundRequest req{c.url, c.headers, "{}"};
      auto t = co_await client->post(std::move(req));
      if (!t.ok()) error = t.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.substr(0, c.message_prefix.size()), c.message_prefix)
        << error->message;
    EXPECT_EQ(error->connect, c.connect);
    EXPECT_FALSE(error->timeout);
    EXPECT_FALSE(error->body);
    EXPECT_FALSE(error->decode);
    if (!c.causes.empty()) {
      EXPECT_EQ(error->causes, c.causes);
    }
  }
}

// Of several lengths, none can be trusted: a body cut short must not pass for a complete answer.
TEST_F(HttpClientTest, ConflictingContentLengthsFailTheCall) {
  struct Case {
    const char* name;
    std::string lengths;  // the content-length header lines
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two different lines", "content-length: 120\r\ncontent-length: 5\r\n", false},
      {"a list of different lengths", "content-length: 5, 120\r\n", false},
      {"not a number", "content-length: 5x\r\n", false},
      {"the same length twice", "content-length: 5\r\ncontent-length: 5, 5\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Conn& conn) {
      if (conn.read_request()) conn.write("HTTP/1.1 200 OK\r\n" + c.lengths + "\r\n{\"id\"");
    });
    auto client = make_client();
    std::optional<TransportError> error;
    std::string body;
    run([&]() -> asio::awaitable<void> {
      auto t = co_await client->post(request(server.url()));
      if (!t.ok()) {
        error = t.error();
        co_return;
      }
      auto all = co_await (*t)->read_all();
      if (all.ok())
        body = all.value();
      else
        error = all.error();
    });
    if (c.ok) {
      EXPECT_FALSE(error) << error->debug;
      EXPECT_EQ(body, "{\"id\"");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message,
                "Failure when receiving data from the peer: conflicting Content-Length values");
      EXPECT_FALSE(error->connect || error->timeout || error->decode);
    }
  }
}

TEST_F(HttpClientTest, RefusedConnectionNamesItsCauses) {
  const auto port = std::to_string(closed_port());
  const std::string url = "http://127.0.0.1:" + port + "/x";
  auto client = make_client();
  std::optional<TransportError> error;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(url));
    if (!t.ok()) error = t.error();
  });
  ASSERT_TRUE(error);
  ASSERT_EQ(error->causes.size(), 2u);
  EXPECT_EQ(error->message, "Couldn't connect to server: " + error->causes[0]);
  EXPECT_EQ(error->causes[1], "Connection refused");
  EXPECT_EQ(error_chain(*error),
            error->message + " → " + error->causes[0] + " → Connection refused");
  EXPECT_EQ(error->debug, "TransportError { kind: Connect, url: \"" + url + "\", message: \"" +
                              error->message + "\", os_errno: 111 }");
}

// A certificate of the test's own making, for 127.0.0.1, that no system store trusts.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_version(cert, 2);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert);
    char* text = nullptr;
    const long size = BIO_get_mem_data(pem, &text);
    cert_pem_.assign(text, static_cast<std::size_t>(size));
    BIO_free(pem);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // No session to resume: every connection is a full handshake, its certificate verified.
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~SelfSignedServer() { SSL_CTX_free(ctx_); }
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;

  // Serves one connection: the handshake, then a 200 to whatever request comes.
  void serve(Conn& conn) {
    SSL* ssl = accept(conn);
    if (ssl != nullptr) {
      char buf[4096];
      if (SSL_read(ssl, buf, sizeof buf) > 0) {
        const std::string answer = testing::response("200 OK", "{}");
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // The server's side of a connection after the handshake; null when the handshake failed.
  SSL* accept(Conn& conn) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn.native_handle());
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    handshakes_ += 1;
    return ssl;
  }
  int handshakes() const { return handshakes_.load(); }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  std::string cert_pem_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
};

// Reads one request (its head and its content-length body) off a TLS connection.
bool read_tls_request(SSL* ssl, std::string& pending) {
  char buf[4096];
  const auto fill = [&] {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = pending.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const auto at = head.find("content-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 15));
  }
  while (pending.size() < end + 4 + length) {
    if (!fill()) return false;
  }
  pending.erase(0, end + 4 + length);
  return true;
}

// A trust store holding `tls`'s certificate alone, as a file in the test's temporary folder.
std::string trust_file(const SelfSignedServer& tls) {
  const std::string path = ::testing::TempDir() + "own-trust-store.pem";
  std::ofstream(path) << tls.cert_pem();
  return path;
}

std::shared_ptr<const tls::Context> trusting(const SelfSignedServer& tls) {
  auto context = tls::Context::create({trust_file(tls)});
  EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error());
  return context.ok() ? std::move(context.value()) : nullptr;
}

// Upstreams are reached over TLS only when their certificate checks out against the system's
// trusted roots: a self-signed one is refused before a byte of the request (and its key) is sent.
TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  SelfSignedServer tls;
  TestServer server([&](Conn& conn) { tls.serve(conn); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  auto client = make_client();
  std::optional<TransportError> errors[2];
  run([&]() -> asio::awaitable<void> {
    for (auto& error : errors) {
      auto call = request(url);
      call.headers.emplace_back("authorization", "Bearer sk-secret");
      auto t = co_await client->post(std::move(call));
      if (!t.ok()) error = t.error();
    }
  });
  for (const auto& error : errors) {
    ASSERT_TRUE(error) << "the call went through to an untrusted server";
    EXPECT_NE(error_chain(*error).find("certificate"), std::string::npos) << error_chain(*error);
    EXPECT_TRUE(error->connect);
  }
  EXPECT_EQ(tls.handshakes(), 0);
}

// The counterpart: a server whose certificate the trust store holds is reached, also by a second
// connection made after the pool's idle time closed the first.
TEST_F(HttpClientTest, TrustedCertificateIsAccepted) {
  SelfSignedServer tls;
  TestServer server([&](Conn& conn) { tls.serve(conn); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  ClientOptions options;
  options.idle_timeout = 1s;
  options.tls = trusting(tls);
  auto client = make_client(options);
  int answered = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      if (i == 1) co_await sleep(1500ms);  // past the idle time of the pool
      auto t = co_await client->post(request(url));
      if (!t.ok()) {
        ADD_FAILURE() << error_chain(t.error());
        co_return;
      }
      auto body = co_await (*t)->read_all();
      if (body.ok() && body.value() == "{}") ++answered;
    }
  });
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(tls.handshakes(), 2);
}

// The process's own context reads the system store as OpenSSL finds it: SSL_CERT_FILE names
// another. In a child process, whose context is built after the variable is set.
TEST_F(HttpClientTest, SystemTrustStoreHonoursSslCertFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SelfSignedServer tls;
        ::setenv("SSL_CERT_FILE", trust_file(tls).c_str(), 1);
        TestServer server([&](Conn& conn) { tls.serve(conn); });
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
        auto client = make_client();
        CallOutcome got;
        run([&] { return call_once(client, url, got); });
        std::fprintf(stderr, "%s\n", got.describe().c_str());
        std::_Exit(!got.error && got.body == "{}" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "answered 200");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  std::atomic<bool> closed{false};
  TestServer server([&](Conn& conn) {
    if (conn.read_request()) closed = conn.wait_closed(2s);
  });
  ClientOptions options;
  options.total_timeout = 500ms;
  auto client = make_client(options);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  std::optional<TransportError> error;
  run([&]() -> asio::awaitable<void> {
    // A refused call first: the next call must not report this call's operating-system error as
    // its own cause.
    auto first = co_await client->post(request(refused));
    EXPECT_FALSE(first.ok());
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) error = t.error();
  });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->timeout);
  EXPECT_FALSE(error->connect);
  EXPECT_FALSE(error->body);
  EXPECT_EQ(error->message.rfind("Timeout was reached", 0), 0u) << error->message;
  EXPECT_EQ(error_chain(*error).find("Connection refused"), std::string::npos)
      << error_chain(*error);
  EXPECT_EQ(error->debug.find("os_errno"), std::string::npos) << error->debug;
}

TEST_F(HttpClientTest, TotalLimitCutsARunningStream) {
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    if (!conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")) return;
    for (int i = 0; i < 100; ++i) {
      if (!conn.write(testing::chunk("data: {}\n\n"))) return;
      std::this_thread::sleep_for(30ms);
    }
  });
  ClientOptions options;
  options.total_timeout = 400ms;
  auto client = make_client(options);
  int data_chunks = 0;
  std::optional<Chunk> last;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    for (;;) {
      Chunk c = co_await (*t)->next();
      if (c.kind != Chunk::Kind::Data) {
        last = std::move(c);
        break;
      }
      ++data_chunks;
    }
  });
  EXPECT_GT(data_chunks, 0);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->kind, Chunk::Kind::Error);
  EXPECT_TRUE(last->error.timeout);
  EXPECT_TRUE(last->error.body);
  EXPECT_FALSE(last->error.connect);
}

// A stream may flow for longer than the limit: the limit bounds the wait for the head and each
// wait for the next piece.
TEST_F(HttpClientTest, StreamLimitBoundsEachWaitNotTheWholeStream) {
  struct Case {
    const char* what;
    bool head;       // the head is sent
    int pieces;      // pieces sent 100 ms apart after it
    bool stall;      // then the server stops sending but keeps the connection open
    bool completes;  // the stream ends cleanly
  };
  const Case cases[] = {
      {"pieces every 100 ms for 2 s under a 1 s limit", true, 20, false, true},
      {"a stall after two pieces", true, 2, true, false},
      {"no head at all", false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server([&](Conn& conn) {
      if (!conn.read_request()) return;
      if (c.head && !conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")) return;
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(100ms);
        if (!conn.write(testing::chunk("data: {}\n\n"))) return;
      }
      if (c.stall) {
        conn.wait_closed(3s);
        return;
      }
      conn.write("0\r\n\r\n");
    });
    ClientOptions options;
    options.total_timeout = 1000ms;
    auto client = make_client(options);
    int pieces = 0;
    std::optional<Chunk> last;
    std::optional<TransportError> post_error;
    std::chrono::steady_clock::duration since_last_piece{};
    run([&]() -> asio::awaitable<void> {
      auto call = request(server.url());
      call.streamed = true;
      auto t = co_await client->post(std::move(call));
      if (!t.ok()) {
        post_error = t.error();
        co_return;
      }
      auto at = std::chrono::steady_clock::now();
      for (;;) {
        Chunk chunk = co_await (*t)->next();
        if (chunk.kind != Chunk::Kind::Data) {
          since_last_piece = std::chrono::steady_clock::now() - at;
          last = std::move(chunk);
          break;
        }
        pieces += static_cast<int>(chunk.data.size() / std::string_view("data: {}\n\n").size());
        at = std::chrono::steady_clock::now();
      }
    });
    if (!c.head) {
      ASSERT_TRUE(post_error);
      EXPECT_TRUE(post_error->timeout) << error_chain(*post_error);
      EXPECT_FALSE(post_error->connect) << error_chain(*post_error);
      continue;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(pieces, c.pieces);
    if (c.completes) {
      EXPECT_EQ(last->kind, Chunk::Kind::End) << error_chain(last->error);
    } else {
      ASSERT_EQ(last->kind, Chunk::Kind::Error);
      EXPECT_TRUE(last->error.timeout) << error_chain(last->error);
      EXPECT_TRUE(last->error.body);
      // Loose bounds: a loaded machine may hand a piece to the reader late.
      EXPECT_GE(since_last_piece, 500ms);
      EXPECT_LT(since_last_piece, 3000ms);
    }
  }
}

// Calls with different limits share a worker's timers. Whether the next deadline moves earlier (a
// short call beside a long one) or later (after a short call is done), a stalled call must still
// end at its own limit.
TEST_F(HttpClientTest, EachCallKeepsItsOwnLimitBesideOthers) {
  struct Case {
    const char* what;
    std::chrono::milliseconds first_limit;
    bool first_answered;  // the first call ends at once, else it stalls beside the second
    std::chrono::milliseconds second_limit;
  };
  const Case cases[] = {
      {"a short limit beside a running longer call", 3000ms, false, 300ms},
      {"a longer limit after a short call has ended", 100ms, true, 400ms},
  };
  TestServer answering([&](Conn& conn) {
    while (conn.read_request()) conn.write(testing::response("200 OK", "{}"));
  });
  TestServer stalling([&](Conn& conn) {
    if (conn.read_request()) conn.wait_closed(5s);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions first_options;
    first_options.total_timeout = c.first_limit;
    ClientOptions second_options;
    second_options.total_timeout = c.second_limit;
    auto first = make_client(first_options);
    auto second = make_client(second_options);
    std::optional<TransportError> error;
    std::chrono::steady_clock::duration took{};
    run([&]() -> asio::awaitable<void> {
      const std::string first_url = c.first_answered ? answering.url() : stalling.url();
      if (c.first_answered) {
        auto t = co_await first->post(request(first_url));
        EXPECT_TRUE(t.ok());
      } else {
        asio::co_spawn(co_await asio::this_coro::executor, post_and_drop(first, first_url),
                       asio::detached);
        // Past the connect limits: only the first call's limit is armed now.
        co_await sleep(300ms);
      }
      const auto start = std::chrono::steady_clock::now();
      auto t = co_await second->post(request(stalling.url()));
      took = std::chrono::steady_clock::now() - start;
      if (!t.ok()) error = t.error();
    });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->timeout) << error_chain(*error);
    EXPECT_GE(took, c.second_limit - 20ms);
    EXPECT_LT(took, c.second_limit + 800ms);
  }
}

TEST_F(HttpClientTest, ServerClosingMidBodyIsABodyError) {
  TestServer server([&](Conn& conn) {
    if (conn.read_request())
      conn.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"partial\"");
  });
  auto client = make_client();
  std::optional<Result<std::string, TransportError>> body;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (t.ok()) body.emplace(co_await (*t)->read_all());
  });
  ASSERT_TRUE(body);
  ASSERT_FALSE(body->ok());
  EXPECT_TRUE(body->error().body);
  EXPECT_FALSE(body->error().connect);
  EXPECT_FALSE(body->error().timeout);
}

// Framing that leaves the answer's end to the connection's end, where an answer cut short would
// pass for a whole one, or that can smuggle a second answer: refused once the head is in, before
// anything is relayed.
TEST_F(HttpClientTest, AnswerWithoutAReliableLengthFailsTheCall) {
  struct Case {
    const char* name;
    std::string wire;     // everything the server sends before it closes the connection
    const char* refusal;  // null: the answer is taken
  };
  const char* const not_chunked =
      "Transfer-Encoding does not end in chunked: the answer's length is unknown";
  const char* const both = "both Transfer-Encoding and Content-Length in the answer";
  const std::string chunked_body = testing::chunk("{}") + "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"identity", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\n{}", not_chunked},
      {"gzip", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n", not_chunked},
      {"gzip with a length",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\ncontent-length: 2\r\n\r\n{}", both},
      {"chunked, then identity",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked, identity\r\n\r\n" + chunked_body,
       not_chunked},
      {"identity on a second line",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntransfer-encoding: identity\r\n\r\n" +
           chunked_body,
       not_chunked},
      {"xchunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: xchunked\r\n\r\n", not_chunked},
      {"empty", "HTTP/1.1 200 OK\r\ntransfer-encoding:\r\n\r\n{}", not_chunked},
      {"chunked with a length",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-length: 100\r\n\r\n" +
           chunked_body,
       both},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked, chunked\r\n\r\n" +
           testing::chunk(chunked_body) + "0\r\n\r\n",
       "Transfer-Encoding applies chunked twice"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunked_body,
       "Transfer-Encoding in an HTTP/1.0 answer"},
      {"chunked in capitals, after empty list members",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , CHUNKED\r\n\r\n" + chunked_body, nullptr},
      {"on an interim head only",
       "HTTP/1.1 100 Continue\r\ntransfer-encoding: gzip\r\n\r\n" +
           testing::response("200 OK", "{}"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Conn& conn) {
      if (conn.read_request()) conn.write(c.wire);
    });
    CallOutcome got;
    run([&] { return call_once(make_client(), server.url(), got); });
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got.error) << got.describe();
      EXPECT_EQ(got.body, "{}");
      continue;
    }
    if (!got.error) {
      ADD_FAILURE() << "taken: " << got.describe();
      continue;
    }
    EXPECT_EQ(got.error->message,
              std::string("Failure when receiving data from the peer: ") + c.refusal);
    EXPECT_FALSE(got.error->body) << "the head was relayed";
    EXPECT_FALSE(got.error->connect || got.error->timeout || got.error->decode);
  }
}

// One head line is read up to 100 KiB, and all heads of an answer up to 300 KiB; past either, the
// failure names that limit, not a shortage of memory.
TEST_F(HttpClientTest, OversizedResponseHeadNamesTheLimit) {
  struct Case {
    const char* name;
    std::string fields;
    const char* refusal;  // null: the answer is taken
  };
  std::string many;
  for (int i = 0; i < 4; ++i)
    many += "x-big-" + std::to_string(i) + ": " + std::string(80 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"a field over 100 KiB", "x-big: " + std::string(101 * 1024, 'a') + "\r\n",
       "upstream response header too large (limit 102400 bytes)"},
      {"fields over 300 KiB in all", many, "upstream response head too large (limit 307200 bytes)"},
      {"a field just under the limit", "x-big: " + std::string(100 * 1024 - 100, 'a') + "\r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Conn& conn) {
      if (conn.read_request()) {
        conn.write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n" + c.fields + "\r\n{}");
      }
    });
    CallOutcome got;
    run([&] { return call_once(make_client(), server.url(), got); });
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got.error) << got.describe();
      EXPECT_EQ(got.body, "{}");
      continue;
    }
    if (!got.error) {
      ADD_FAILURE() << "taken: " << got.describe();
      continue;
    }
    EXPECT_EQ(got.error->message,
              std::string("Failure when receiving data from the peer: ") + c.refusal);
    EXPECT_FALSE(got.error->connect || got.error->timeout || got.error->body);
  }
}

// --- Lifetime and cancellation ------------------------------------------------------------------

TEST_F(HttpClientTest, DestroyingTheTransferClosesTheConnection) {
  std::promise<bool> closed;
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + testing::chunk("a"));
    closed.set_value(conn.wait_closed(1s));
  });
  std::shared_future<bool> seen_closed = closed.get_future();
  auto client = make_client();
  std::string first;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    first = (co_await (*t)->next()).data;
    t.value().reset();
    co_await until_ready(seen_closed);
  });
  EXPECT_EQ(first, "a");
  EXPECT_TRUE(seen_closed.get());
}

TEST_F(HttpClientTest, CancelledPostAbortsTheCall) {
  std::promise<bool> closed;
  TestServer server([&](Conn& conn) {
    if (conn.read_request()) closed.set_value(conn.wait_closed(1s));
  });
  auto client = make_client();
  std::optional<Result<std::unique_ptr<Transfer>, TransportError>> result;
  asio::io_context io;
  asio::cancellation_signal signal;
  auto call = [&]() -> asio::awaitable<void> {
    result.emplace(co_await client->post(request(server.url())));
  };
  asio::co_spawn(io, call(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  std::shared_future<bool> seen_closed = closed.get_future();
  asio::co_spawn(io, until_ready(seen_closed), [&io](std::exception_ptr) { io.stop(); });
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "operation cancelled");
  EXPECT_FALSE(result->error().connect);
  EXPECT_FALSE(result->error().timeout);
  EXPECT_TRUE(seen_closed.get());
}

TEST_F(HttpClientTest, CancelledNextAbortsTheStream) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<bool> closed;
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + testing::chunk("a"));
    closed.set_value(conn.wait_closed(1s));
  });
  std::shared_future<bool> seen_closed = closed.get_future();
  auto client = make_client();
  std::size_t winner = 99;
  std::optional<Chunk> after;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    (void)co_await (*t)->next();
    auto raced = co_await ((*t)->next() || sleep(100ms));
    winner = raced.index();
    after = co_await (*t)->next();
    co_await until_ready(seen_closed);
  });
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, Chunk::Kind::Error);
  EXPECT_EQ(after->error.message, "operation cancelled");
  EXPECT_TRUE(seen_closed.get());
}

TEST_F(HttpClientTest, AnIoContextThatEndsTakesItsCallsWithIt) {
  std::promise<bool> closed;
  TestServer server([&](Conn& conn) {
    if (conn.read_request()) closed.set_value(conn.wait_closed(1s));
  });
  auto client = make_client();
  bool completed = false;
  {
    asio::io_context io;
    auto call = [&]() -> asio::awaitable<void> {
      (void)co_await client->post(request(server.url()));
      completed = true;
    };
    asio::co_spawn(io, call(), asio::detached);
    io.run_for(200ms);
  }
  EXPECT_FALSE(completed);
  EXPECT_TRUE(closed.get_future().get());
}

// --- Pooling ------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextRequest) {
  TestServer server([&](Conn& conn) {
    while (conn.read_request()) conn.write(testing::response("200 OK", "{}"));
  });
  auto client = make_client();
  int ok = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto t = co_await client->post(request(server.url()));
      if (!t.ok()) co_return;
      auto body = co_await (*t)->read_all();
      ok += body.ok();
    }
  });
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpClientTest, IdlePooledConnectionIsClosedAfterTheIdleTime) {
  std::promise<bool> closed;
  std::atomic<int> connections{0};
  TestServer server([&](Conn& conn) {
    if (!conn.read_request()) return;
    const bool first = connections++ == 0;
    conn.write(testing::response("200 OK", "{}"));  // keep-alive: the connection goes to the pool
    if (first) closed.set_value(conn.wait_closed(4s));
  });
  std::shared_future<bool> seen_closed = closed.get_future();
  ClientOptions options;
  options.idle_timeout = 1s;
  auto client = make_client(options);
  bool ok = false;
  bool closed_while_running = false;
  bool ok_after = false;
  run([&]() -> asio::awaitable<void> {
    auto t = co_await client->post(request(server.url()));
    if (!t.ok()) co_return;
    ok = (co_await (*t)->read_all()).ok();
    t.value().reset();
    // Nothing else runs on this worker: only the pool's own timer can close the connection.
    for (int i = 0; i < 300 && seen_closed.wait_for(0s) != std::future_status::ready; ++i)
      co_await sleep(10ms);
    // Judged here: ending the io_context would close the pool anyway.
    closed_while_running = seen_closed.wait_for(0s) == std::future_status::ready;
    // The next call finds the closed connection dead and opens another.
    auto again = co_await client->post(request(server.url()));
    if (again.ok()) ok_after = (co_await (*again)->read_all()).ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(closed_while_running);
  EXPECT_TRUE(ok_after);
  EXPECT_EQ(connections.load(), 2);
}

// A reused connection that ends after the upstream read the whole request, before any answer:
// the upstream may have acted on it (a model API bills the generation), so the call fails rather
// than send the request again on a new connection.
TEST_F(HttpClientTest, RequestTheUpstreamMayHaveTakenIsNotSentAgain) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool reset;  // the connection ends with a reset, else with an orderly close
  };
  const Case cases[] = {
      {"closed", 40, false},
      {"reset", 40, true},
      {"large body, closed", 1u << 20, false},
      {"no body, closed", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    TestServer server([&](Conn& conn) {
      while (conn.read_request()) {
        if (++requests == 2) {
          c.reset ? conn.reset() : conn.close();
          return;
        }
        conn.write(testing::response("200 OK", "{}"));
      }
    });
    const std::string body(c.body_size, 'x');
    auto client = make_client();
    bool first_ok = false;
    CallOutcome second;
    run([&]() -> asio::awaitable<void> {
      auto first = co_await client->post(request(server.url(), body));
      if (first.ok()) first_ok = (co_await (*first)->read_all()).ok();
      auto t = co_await client->post(request(server.url(), body));
      if (!t.ok()) {
        second.error = t.error();
      } else {
        second.status = (*t)->head().status;
      }
    });
    EXPECT_TRUE(first_ok);
    EXPECT_EQ(requests.load(), 2) << "the request reached the upstream again";
    if (!second.error) {
      ADD_FAILURE() << "sent again: " << second.describe();
      continue;
    }
    EXPECT_EQ(second.error->message,
              "Server returned nothing (no headers, no data): the connection ended after the "
              "request was sent; not sent again, as the upstream may have acted on it");
    EXPECT_FALSE(second.error->connect || second.error->timeout || second.error->body);
  }
}

// The upstream ends a kept connection while it is idle in the pool (its keep-alive time ran out):
// the next request goes out once, on a new connection.
TEST_F(HttpClientTest, ConnectionTheUpstreamEndedWhileIdleIsNotUsed) {
  enum class End { Close, Reset, TimeoutAnswer };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"closed", End::Close},
      {"reset", End::Reset},
      // Some servers send a 408 before they close an idle connection: unread bytes, not only an
      // end, mean the connection cannot be used again.
      {"408, then closed", End::TimeoutAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    Event first_read, ended;
    TestServer server([&](Conn& conn) {
      const bool first = connections++ == 0;
      while (conn.read_request()) {
        ++requests;
        conn.write(testing::response("200 OK", "{}"));
        if (!first) continue;
        first_read.wait_for(2s);  // idle from here on
        switch (c.end) {
          case End::Close:
            conn.close();
            break;
          case End::Reset:
            conn.reset();
            break;
          case End::TimeoutAnswer:
            conn.write(
                "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
            conn.close();
            break;
        }
        ended.set();
        return;
      }
    });
    auto client = make_client();
    CallOutcome second;
    run([&]() -> asio::awaitable<void> {
      auto first = co_await client->post(request(server.url()));
      if (!first.ok() || !(co_await (*first)->read_all()).ok()) {
        ADD_FAILURE() << "the first call failed";
        co_return;
      }
      first.value().reset();
      first_read.set();
      for (int i = 0; i < 200 && !ended.wait_for(0ms); ++i) co_await sleep(10ms);
      co_await sleep(50ms);  // the end reaches this side while the connection is in the pool
      co_await call_once(client, server.url(), second);
    });
    EXPECT_FALSE(second.error) << second.describe();
    EXPECT_EQ(second.status, 200u) << second.describe();
    EXPECT_EQ(second.body, "{}");
    EXPECT_EQ(requests.load(), 2);
    EXPECT_EQ(connections.load(), 2);
  }
}

// The upstream ends a kept connection just before it is used again, too late for the pool to
// have seen it. Where the end shows that the request was not taken (a reset refuses the write;
// a connection idle for a while is looked at before the write), the request goes out once, on a
// new connection; the upstream sees it once.
TEST_F(HttpClientTest, ConnectionEndedJustBeforeReuseIsReplacedBeforeTheRequestIsTaken) {
  struct Case {
    const char* name;
    bool reset;
    std::chrono::milliseconds idle;  // how long the connection waits in the pool
  };
  const Case cases[] = {
      {"reset, reused at once", true, 0ms},
      {"closed, reused after a second's idle", false, 1100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    Event end_now, ended;
    TestServer server([&](Conn& conn) {
      const bool first = connections++ == 0;
      while (conn.read_request()) {
        ++requests;
        conn.write(testing::response("200 OK", "{}"));
        if (!first) continue;
        end_now.wait_for(3s);
        c.reset ? conn.reset() : conn.close();
        ended.set();
        return;
      }
    });
    auto client = make_client();
    CallOutcome first, second;
    run([&]() -> asio::awaitable<void> {
      co_await call_once(client, server.url(), first);
      end_now.set();
      // Blocking this thread: the worker's loop does not run, so the pool cannot see the end.
      ended.wait_for(2s);
      std::this_thread::sleep_for(50ms + c.idle);
      co_await call_once(client, server.url(), second);
    });
    EXPECT_FALSE(first.error) << first.describe();
    EXPECT_FALSE(second.error) << second.describe();
    EXPECT_EQ(second.body, "{}");
    EXPECT_EQ(requests.load(), 2) << "a request reached the upstream twice, or not at all";
    EXPECT_EQ(connections.load(), 2);
  }
}

// Over TLS, the upstream ends an idle connection with a close_notify alert before its FIN. The
// next request still goes out once, on a new connection.
TEST_F(HttpClientTest, TlsConnectionTheUpstreamEndedWhileIdleIsNotUsed) {
  SelfSignedServer tls;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  Event first_read, ended;
  TestServer server([&](Conn& conn) {
    const bool first = connections++ == 0;
    SSL* ssl = tls.accept(conn);
    std::string pending;
    while (ssl != nullptr && read_tls_request(ssl, pending)) {
      ++requests;
      const std::string answer = testing::response("200 OK", "{}");
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      if (!first) continue;
      first_read.wait_for(2s);  // idle from here on
      SSL_shutdown(ssl);        // close_notify; the FIN follows as the script ends
      ended.set();
      break;
    }
    SSL_free(ssl);
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  ClientOptions options;
  options.tls = trusting(tls);
  auto client = make_client(options);
  bool first_ok = false;
  CallOutcome second;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await client->post(request(url));
    if (first.ok()) {
      first_ok = (co_await (*first)->read_all()).ok();
      first.value().reset();
    }
    first_read.set();
    for (int i = 0; i < 200 && !ended.wait_for(0ms); ++i) co_await sleep(10ms);
    co_await sleep(50ms);  // the end reaches this side while the connection is in the pool
    co_await call_once(client, url, second);
  });
  EXPECT_TRUE(first_ok);
  EXPECT_FALSE(second.error) << second.describe();
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, "{}");
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(connections.load(), 2);
}

// This machine's name when the system resolver maps it to 127.0.0.1 and to no address outside
// loopback (the name is then looked up on the resolver's own thread; an address elsewhere could
// be tried first and waited for), else empty.
std::string machine_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool has_v4_loopback = false;
  bool only_loopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const bool loopback = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      has_v4_loopback = has_v4_loopback || loopback;
      only_loopback = only_loopback && loopback;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      only_loopback = only_loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
  }
  ::freeaddrinfo(found);
  return has_v4_loopback && only_loopback ? std::string(name) : std::string();
}

// Connections come and go under the worker: closed by the server after each answer (announced or
// not), or reached through a name the resolver looks up. Every call must still complete at once:
// one that waited for a connection found dead, or for a timer, would take far longer than the
// calls here get.
struct ChurnCase {
  const char* name;
  const char* host;      // null: this machine's name
  bool server_closes;    // the server closes each connection after its answer
  bool announces_close;  // ... saying so with "connection: close"
};

void PrintTo(const ChurnCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectionChurn : public HttpClientTest, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(ConnectionChurn, EveryCallCompletesPromptly) {
  const ChurnCase& c = GetParam();
  const std::string host = c.host != nullptr ? c.host : machine_name_on_loopback();
  if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  TestServer server([&](Conn& conn) {
    while (conn.read_request()) {
      conn.write(c.announces_close ? "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n"
                                     "connection: close\r\n\r\n{}"
                                   : testing::response("200 OK", "{}"));
      if (c.server_closes) return;
    }
  });
  const std::string url =
      "http://" + host + ":" + std::to_string(server.port()) + "/v1/chat/completions";
  ClientOptions options;
  options.total_timeout = 150ms;
  auto client = make_client(options);
  constexpr int kCalls = 6;
  int ok = 0;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      // A pause lets a silently closed connection's end arrive while it sits in the pool.
      co_await sleep(20ms);
      auto t = co_await client->post(request(url));
      if (!t.ok()) {
        ADD_FAILURE() << "call " << i << ": " << error_chain(t.error());
        co_return;
      }
      auto body = co_await (*t)->read_all();
      ok += body.ok() && *body == "{}";
    }
  });
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(server.accepted(), c.server_closes ? kCalls : 1);
}

INSTANTIATE_TEST_SUITE_P(Pooling, ConnectionChurn,
                         ::testing::Values(ChurnCase{"KeptAlive", "127.0.0.1", false, false},
                                           ChurnCase{"ClosedSilently", "127.0.0.1", true, false},
                                           ChurnCase{"ClosedAnnounced", "127.0.0.1", true, true},
                                           ChurnCase{"Localhost", "localhost", true, false},
                                           ChurnCase{"ResolvedName", nullptr, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- TLS sessions and proxies ------------------------------------------------------------------

// The server's side of one call over TLS: reads the request, answers {} and ends the connection,
// so that every call needs a new one.
void answer_once_and_close(SSL* ssl, testing::TlsSeen& seen) {
  const std::string head = testing::TlsServer::read_head(ssl);
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 15));
  }
  seen.received = head + testing::TlsServer::read_exactly(ssl, length);
  testing::TlsServer::write(ssl, testing::response("200 OK", "{}", "connection: close\r\n"));
}

std::shared_ptr<const tls::Context> trusting_ca(const testing::Identity& ca) {
  auto context =
      tls::Context::create({testing::write_pem(ca.cert.get(), ::testing::TempDir() + "ca.pem")});
  EXPECT_TRUE(context.ok());
  return context.ok() ? std::move(context.value()) : nullptr;
}

// A second connection to the same origin resumes the first one's session, under TLS 1.3 (whose
// tickets come after the handshake) and 1.2; the client offers http/1.1 alone.
TEST_F(HttpClientTest, NewConnectionsToAnOriginResumeItsTlsSession) {
  const int versions[] = {TLS1_3_VERSION, TLS1_2_VERSION};
  const auto ca = testing::make_ca("test ca");
  const auto leaf = testing::make_leaf(ca, "IP:127.0.0.1");
  for (const int version : versions) {
    SCOPED_TRACE(version);
    testing::TlsServer server(leaf, answer_once_and_close, {.max_version = version});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
    ClientOptions options;
    options.tls = trusting_ca(ca);
    auto client = make_client(options);
    CallOutcome first, second;
    run([&]() -> asio::awaitable<void> {
      co_await call_once(client, url, first);
      co_await call_once(client, url, second);
    });
    EXPECT_EQ(first.body, "{}") << first.describe();
    EXPECT_EQ(second.body, "{}") << second.describe();
    const auto seen0 = server.seen(0);
    const auto seen1 = server.seen(1);
    ASSERT_TRUE(seen0 && seen1);
    EXPECT_FALSE(seen0->reused);
    EXPECT_TRUE(seen1->reused) << "the second connection made a full handshake";
    EXPECT_EQ(seen0->alpn_offered, std::string("\x08http/1.1"));
    EXPECT_EQ(seen0->servername, "") << "no SNI for an address";
  }
}

// A kept TLS connection carries call after call, going back to the pool and out of it again.
TEST_F(HttpClientTest, KeptTlsConnectionCarriesCallAfterCall) {
  const auto ca = testing::make_ca("test ca");
  const auto leaf = testing::make_leaf(ca, "IP:127.0.0.1");
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  testing::TlsServer server(leaf, [&](SSL* ssl, testing::TlsSeen&) {
    ++connections;
    std::string pending;
    while (read_tls_request(ssl, pending)) {
      ++requests;
      if (!testing::TlsServer::write(ssl, testing::response("200 OK", "{}"))) return;
    }
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  ClientOptions options;
  options.tls = trusting_ca(ca);
  auto client = make_client(options);
  std::vector<CallOutcome> calls(3);
  run([&]() -> asio::awaitable<void> {
    for (auto& call : calls) {
      co_await call_once(client, url, call);
      co_await sleep(20ms);  // idle in the pool, watched, between calls
    }
  });
  for (const auto& call : calls) EXPECT_EQ(call.body, "{}") << call.describe();
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(connections.load(), 1);
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_)
      old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Plain calls through an HTTP proxy go in absolute form with the proxy's credentials, on one kept
// connection to the proxy; no_proxy sends them direct.
TEST_F(HttpClientTest, PlainCallsGoThroughTheProxyTheEnvironmentNames) {
  struct Case {
    const char* name;
    const char* no_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {"proxied", "", true},
      {"named in no_proxy", "example.com,127.0.0.1", false},
      {"no_proxy for every host", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer origin([&](Conn& conn) {
      while (conn.read_request()) conn.write(testing::response("200 OK", "{}"));
    });
    testing::TestProxy proxy;
    const std::string proxy_url = "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv env({{"http_proxy", proxy_url.c_str()}, {"no_proxy", c.no_proxy}});
    auto client = make_client();
    CallOutcome first, second;
    run([&]() -> asio::awaitable<void> {
      co_await call_once(client, origin.url(), first);
      co_await call_once(client, origin.url(), second);
    });
    EXPECT_EQ(first.body, "{}") << first.describe();
    EXPECT_EQ(second.body, "{}") << second.describe();
    if (!c.proxied) {
      EXPECT_EQ(proxy.accepted(), 0);
      EXPECT_EQ(origin.accepted(), 1);
      continue;
    }
    const std::vector<std::string> targets(2, origin.url());
    EXPECT_EQ(proxy.targets(), targets);
    // "user:p@ss"
    const std::optional<std::string> basic = "Basic dXNlcjpwQHNz";
    EXPECT_EQ(proxy.authorizations(), std::vector<std::optional<std::string>>(2, basic));
    EXPECT_EQ(proxy.accepted(), 1) << "the connection to the proxy was not kept";
  }
}

// https calls go through a CONNECT tunnel, with TLS to the origin inside it; a proxy that
// refuses the tunnel is a connect failure, and nothing of the request reaches anyone.
TEST_F(HttpClientTest, TlsCallsTunnelThroughTheProxy) {
  struct Case {
    const char* name;
    testing::TestProxy::ConnectReply reply;
    const char* refusal;  // null: answered
  };
  const Case cases[] = {
      {"tunnelled", testing::TestProxy::ConnectReply::Tunnel, nullptr},
      {"proxy wants credentials", testing::TestProxy::ConnectReply::AuthRequired,
       "Proxy handshake error: CONNECT tunnel failed, response 407"},
      {"proxy cannot reach the origin", testing::TestProxy::ConnectReply::BadGateway,
       "Proxy handshake error: CONNECT tunnel failed, response 502"},
  };
  const auto ca = testing::make_ca("test ca");
  const auto leaf = testing::make_leaf(ca, "IP:127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsServer origin(leaf, answer_once_and_close);
    testing::TestProxy proxy;
    proxy.set_connect_reply(c.reply);
    const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme
    ScopedEnv env({{"https_proxy", proxy_url.c_str()}, {"no_proxy", nullptr}});
    ClientOptions options;
    options.tls = trusting_ca(ca);
    auto client = make_client(options);
    const std::string origin_at = "127.0.0.1:" + std::to_string(origin.port());
    CallOutcome got;
    run([&] { return call_once(client, "https://" + origin_at + "/v1/x", got); });
    EXPECT_EQ(proxy.connect_targets(), std::vector<std::string>{origin_at});
    if (c.refusal == nullptr) {
      EXPECT_EQ(got.body, "{}") << got.describe();
      const auto seen = origin.seen(0);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->received.rfind("POST /v1/x HTTP/1.1\r\n", 0), 0u) << seen->received;
      continue;
    }
    ASSERT_TRUE(got.error) << got.describe();
    EXPECT_EQ(got.error->message, c.refusal);
    EXPECT_TRUE(got.error->connect);
    EXPECT_EQ(proxy.requests().size(), 1u) << "more than the CONNECT reached the proxy";
    EXPECT_EQ(proxy.origin_connections(), 0);
  }
}

// --- Pure helpers -------------------------------------------------------------------------------

TEST(TransportErrorDebug, HidesTheUrlsUserInformation) {
  const TransportError e =
      detail::make_transport_error(detail::Failure(detail::FailureKind::Connect),
                                   "https://user:s3cret@up.example/v1/chat/completions");
  EXPECT_NE(e.debug.find(R"(url: "https://***@up.example/v1/chat/completions")"), std::string::npos)
      << e.debug;
  EXPECT_EQ(e.debug.find("s3cret"), std::string::npos) << e.debug;
}

TEST(ErrorChain, JoinsTheMessageAndEachCause) {
  struct Case {
    TransportError error;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {{"Timeout was reached", {}, {}}, "Timeout was reached"},
      {{"outer", {"middle", "root"}, {}}, "outer → middle → root"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_chain(c.error), c.chain);
}

}  // namespace
}  // namespace velmoran::upstream
