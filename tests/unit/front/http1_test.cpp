#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "test_routes.hpp"
#include "test_support.hpp"

namespace velmoran::front::test {
namespace {

constexpr const char* kHealth = R"({"service":"velmoran","status":"healthy","version":"0.1.0"})";
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

class Http1Test : public ::testing::Test {
 protected:
  static config::Config with_profile() {
    auto cfg = test_config();
    // With a profile configured, a chat request without a key stops at authorisation: proof
    // that it got past the body extractor, without any outbound call.
    cfg.api_key_profiles.push_back({"team", "secret", {}});
    return cfg;
  }
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  RunningServer server_{[p = probe_](Router& r) { add_test_routes(r, p); }, with_profile()};

  HttpResponse roundtrip(const std::string& bytes, bool head = false) {
    Client c(server_.port());
    EXPECT_TRUE(c.send(bytes));
    return c.read_response(head);
  }
  static std::string chat_post(const std::string& body,
                               const std::string& content_type = "application/json") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(Http1Test, HealthAnswersEveryMethodTheSame) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = roundtrip(std::string(method) + " /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kHealth) << method;
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), kVary);
    EXPECT_EQ(r.header("access-control-allow-methods"), nullptr);
  }
}

TEST_F(Http1Test, AbsoluteFormTargetsRouteByTheirPath) {
  const std::pair<const char*, int> cases[] = {
      {"http://127.0.0.1:8080/health", 200},
      {"HTTP://x/health?y=1", 200},
      {"https://user@x:1/health", 200},
      {"http://x", 404},
      {"http://x?health", 404},
      {"http://x/v1/nothing", 404},
  };
  for (const auto& [target, status] : cases) {
    auto r = roundtrip(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, status) << target;
    if (status == 200) {
      EXPECT_EQ(r.body, kHealth) << target;
    }
  }
}

TEST_F(Http1Test, HeadGetsHeadersOnly) {
  Client c(server_.port());
  c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-length"), std::to_string(std::string(kHealth).size()));
  // The next response starts right after the head: no body bytes were sent for HEAD.
  auto get = c.read_response();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kHealth);
}

TEST_F(Http1Test, PreflightOnAnyPathSkipsTheHandler) {
  for (const char* path : {"/v1/chat/completions", "/no/such/path", "/test/hang"}) {
    auto r = roundtrip(std::string("OPTIONS ") + path +
                       " HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\n"
                       "Access-Control-Request-Method: POST\r\n\r\n");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(*r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(*r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.count("vary"), 1);
    EXPECT_EQ(*r.header("vary"), kVary);
  }
  EXPECT_FALSE(probe_->handler_cancelled);
  EXPECT_EQ(server_.state().requests_processed->load(), 0u);
}

TEST_F(Http1Test, UnknownPathIs404WithCrossOriginHeaders) {
  auto r = roundtrip("GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(*r.header("vary"), kVary);
}

TEST_F(Http1Test, ModelsAndStatsAreServed) {
  auto models = roundtrip("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find(R"("object":"list")"), std::string::npos);
  auto stats = roundtrip("POST /stats HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(*stats.header("content-type"), "application/json");
  EXPECT_NE(stats.body.find(R"("requests_processed":0)"), std::string::npos);
}

TEST_F(Http1Test, KeepAliveAndPipelining) {
  Client c(server_.port());
  // Two requests one after the other on one connection.
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body, kHealth);
  c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 404);
  // Three in one write, answered in order; the last asks to close.
  c.send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
  EXPECT_EQ(c.read_response().status, 415);
  auto last = c.read_response();
  EXPECT_EQ(last.status, 404);
  EXPECT_EQ(*last.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1Test, Http10ClosesUnlessAskedToKeepAlive) {
  {
    Client c(server_.port());
    c.send("GET /health HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealth);
    EXPECT_TRUE(c.closed_by_peer());
  }
  Client c(server_.port());
  c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(*r.header("connection"), "keep-alive");
  c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200);
}

TEST_F(Http1Test, ContentLengthOverLimitIsRejectedBeforeTheBody) {
  Client c(server_.port());
  c.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097153\r\n\r\n");
  // Nothing of the body has been sent: the answer must come anyway.
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body,
            "Failed to buffer the request body: length limit exceeded (2097152 bytes; "
            "raise server.max_body_bytes)");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1Test, ChunkedBodyGrowingPastTheLimitIsRejected) {
  Client c(server_.port());
  c.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  const std::string piece(64 * 1024, 'a');
  std::string chunk = "10000\r\n" + piece + "\r\n";
  // 33 chunks of 64 KiB: 2 MiB + 64 KiB; the server may stop reading part-way.
  for (int i = 0; i < 33; ++i) {
    if (!c.send(chunk)) break;
  }
  auto r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            "Failed to buffer the request body: length limit exceeded (2097152 bytes; "
            "raise server.max_body_bytes)");
}

// A line of a chunked body that never ends is held only up to the bound of a head: the client
// gets an answer and the connection goes, however long it keeps sending.
TEST_F(Http1Test, ChunkLineWithoutEndIsRejected) {
  const std::string endless(48 * 1024, 'a');
  std::string many_trailers = "0\r\n";
  for (int i = 0; many_trailers.size() < endless.size(); ++i) {
    many_trailers += "x-t" + std::to_string(i) + ": v\r\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"chunk size", "5\r\nhello\r\n" + std::string(endless.size(), '0')},
      {"chunk extension", "5;x=" + endless},
      {"trailer field", "5\r\nhello\r\n0\r\nx-t: " + endless},
      {"trailer section", many_trailers},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    Client c(server_.port());
    c.send("POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.send(body);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to buffer the request body: chunk line or trailer section too long");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(Http1Test, ChunkExtensionsAndTrailersWithinTheBoundAreRead) {
  const std::string ext = "name=" + std::string(8 * 1024, 'v');
  const std::string trailer = "x-trailer: " + std::string(1024, 't');
  auto r = roundtrip("POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                     ext + "\r\nhello\r\n0\r\n" + trailer + "\r\nauthorization: Bearer x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Trailer fields are not merged into the header fields the handler sees (RFC 9110 6.5.1).
  EXPECT_EQ(r.body, "host: x\ntransfer-encoding: chunked\n\nhello");
}

// Every Transfer-Encoding but a lone final chunked leaves a request's length unknown or its body
// undecodable: it is refused and the connection closed, so the bytes after the head are never
// read as another request.
TEST_F(Http1Test, TransferEncodingOtherThanChunkedIsRefused) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::pair<std::string, int> cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\nContent-Length: 41\r\n", 400},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 41\r\n", 400},
      {"Transfer-Encoding: identity\r\n chunked\r\nContent-Length: 41\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& [fields, status] : cases) {
    SCOPED_TRACE(fields);
    Client c(server_.port());
    c.send("POST /test/echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + smuggled);
    EXPECT_EQ(c.read_response().status, status);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // HTTP/1.0 has no transfer codings: the framing is faulty even with chunked (RFC 9112 6.1).
  Client c(server_.port());
  c.send("POST /test/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  EXPECT_EQ(c.read_response().status, 400);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1Test, ChunkedInAnyCaseFramesTheBody) {
  Client c(server_.port());
  c.send(
      "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "host: x\ntransfer-encoding: Chunked\n\nhi");
  EXPECT_EQ(c.read_response().body, kHealth);
}

TEST_F(Http1Test, BodyOfExactlyTheLimitReachesTheHandler) {
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  const std::string body = head + std::string(2097152 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 2097152u);
  auto r = roundtrip(chat_post(body));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_NE(r.body.find(R"("code":"UNAUTHORIZED")"), std::string::npos);
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
}

TEST_F(Http1Test, BodyExtractorRejections) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"model":"m"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"Application/JSON; charset=utf-8", R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto r = roundtrip(chat_post(c.body, c.content_type));
    EXPECT_EQ(r.status, c.status) << c.content_type << " " << c.body;
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, c.text_prefix.size()), c.text_prefix) << r.body;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  }
  // Without any content type at all.
  auto r =
      roundtrip("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(server_.state().requests_processed->load(), 0u);
}

TEST_F(Http1Test, OversizedHeadIs431) {
  {
    Client c(server_.port());
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 431);
    EXPECT_TRUE(c.closed_by_peer());
  }
  std::string many = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(roundtrip(many + "\r\n").status, 431);
  // One hundred fields are still fine.
  std::string hundred = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(roundtrip(hundred + "\r\n").status, 200);
}

TEST_F(Http1Test, StreamedBodyIsSentChunkByChunk) {
  Client c(server_.port());
  c.send("GET /test/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<std::string> seen;
  auto r = c.read_response(false, [&](const std::string& chunk) {
    seen.push_back(chunk);
    // The second chunk is only produced once the first has reached the client.
    probe_->gate = true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  // The connection stays usable after the last chunk.
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body, kHealth);
  EXPECT_TRUE(probe_->source_destroyed);
}

// An answer larger than the socket takes at once, to a client that starts reading late: the
// part written at once and the rest written as the client drains must join up exactly.
TEST_F(Http1Test, LargeAnswerToALateReaderArrivesWhole) {
  const std::string big = big_body();
  for (const auto& [path, expected] :
       {std::pair{"/test/big", big}, std::pair{"/test/big-stream", big + "tail"}}) {
    SCOPED_TRACE(path);
    Client c(server_.port(), AF_INET, 4096);
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected);
    // The connection is still in step: the next answer follows.
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().body, kHealth);
  }
}

TEST_F(Http1Test, ErrorChunkTruncatesTheBody) {
  Client c(server_.port());
  c.send("GET /test/stream-error HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  EXPECT_FALSE(r.complete);  // no last chunk: the client sees a truncated body
}

TEST_F(Http1Test, ClientLeavingMidStreamDropsTheSource) {
  Client c(server_.port());
  c.send("GET /test/hang-stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_line());  // the head has started: the producer is waiting for the model
  EXPECT_FALSE(probe_->source_destroyed);
  c.close();
  EXPECT_TRUE(eventually([&] { return probe_->source_destroyed.load(); }));
}

TEST_F(Http1Test, HeadIsSentBeforeTheFirstChunkExists) {
  Client c(server_.port());
  c.send("GET /test/silent-stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The model has not said anything yet; the client still learns the status at once.
  EXPECT_EQ(c.read_line(), "HTTP/1.1 200 OK");
}

TEST_F(Http1Test, ClientLeavingCancelsTheHandler) {
  Client c(server_.port());
  c.send("GET /test/hang HTTP/1.1\r\nHost: x\r\n\r\n");
  // Give the request time to reach the handler; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.close();
  EXPECT_TRUE(eventually([&] { return probe_->handler_cancelled.load(); }));
}

TEST_F(Http1Test, PipelinedRequestDoesNotCancelARunningHandler) {
  Client c(server_.port());
  c.send(
      "GET /test/stream HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_response(false, [&](const std::string&) { probe_->gate = true; });
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "firstsecond");
  EXPECT_EQ(c.read_response().body, kHealth);
}

// A request that arrives while the previous answer is still being made is read once that answer
// is out: its arrival must not be missed because nothing was reading at the time.
TEST_F(Http1Test, RequestSentWhileAnAnswerIsPendingIsRead) {
  const std::string gated = "GET /test/gated HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string first_write;  // the gated request, alone or with one behind it
    int healths_before;       // answers to /health that come before the late request's
  };
  const Case cases[] = {{"alone", gated, 0}, {"behind a pipelined one", gated + health, 1}};
  Client c(server_.port());
  ASSERT_TRUE(c.send(health));  // from here on, every request is read by the session itself
  ASSERT_EQ(c.read_response().status, 200);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    probe_->gate = false;
    probe_->handler_started = false;
    ASSERT_TRUE(c.send(cs.first_write));
    ASSERT_TRUE(eventually([&] { return probe_->handler_started.load(); }));
    ASSERT_TRUE(c.send(health));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(30));  // the gated handler polls meanwhile
    probe_->gate = true;
    EXPECT_EQ(c.read_response().body, "done");
    for (int i = 0; i < cs.healths_before; ++i) EXPECT_EQ(c.read_response().body, kHealth);
    EXPECT_EQ(c.read_response().body, kHealth);
  }
}

TEST_F(Http1Test, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  Client c(server_.port());
  c.send("POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 100);
  c.send("ping");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealth);
}

TEST_F(Http1Test, MalformedRequestLineIs400) {
  Client c(server_.port());
  c.send("GARBAGE\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 400);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http1Test, DrainClosesIdleConnectionsAtOnceAndBusyOnesAfterTheirAnswer) {
  Client silent(server_.port());  // has not said which protocol yet
  Client idle(server_.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.read_response().status, 200);
  Client busy(server_.port());
  ASSERT_TRUE(busy.send("GET /test/gated HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return probe_->handler_started.load(); }));

  std::atomic<bool> drained{false};
  const OpenWork open = await_here(server_.listener().drain([&] { drained = true; }));
  EXPECT_EQ(open.connections, 3u);
  EXPECT_EQ(open.requests, 1u);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_THROW(Client(server_.port()), std::runtime_error) << "new connections are refused";
  EXPECT_FALSE(drained);

  probe_->gate = true;
  const HttpResponse r = busy.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  ASSERT_NE(r.header("connection"), nullptr);
  EXPECT_EQ(*r.header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return drained.load(); }));
}

TEST_F(Http1Test, CutEndsAStreamInFlightWithoutItsLastChunk) {
  Client c(server_.port());
  ASSERT_TRUE(c.send("GET /test/hang-stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  OpenWork open;
  const HttpResponse r = c.read_response(
      false, [&](const std::string&) { open = await_here(server_.listener().cut()); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(open.requests, 1u);
}

TEST_F(Http1Test, BodyLimitSetWhileServingAppliesToTheNextRequestOfAnOpenConnection) {
  const std::string request =
      "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
  Client c(server_.port());
  ASSERT_TRUE(c.send(request));
  EXPECT_EQ(c.read_response().status, 200);
  server_.listener().set_body_limit(5);
  ASSERT_TRUE(c.send(request));
  EXPECT_EQ(c.read_response().status, 413);
}

}  // namespace
}  // namespace velmoran::front::test
