/*
 * Runs the test server and checks its HTTP/2 answers, stream resets, size and time limits, and
 * shutdown. H2Client joins an nghttp2 client session to a blocking connection: request() queues
 * frames, run_until() sends them and feeds the received bytes back to nghttp2, whose callbacks
 * fill one H2Stream per stream id for the test to inspect. Nothing moves between those calls, so a
 * queued request has no effect on the server until the client is run. Tests and route handlers
 * share a Probe: its gate lets a handler go on, and its flags show what has happened on the
 * server. The curl test and the flood test bypass H2Client.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "test_routes.hpp"
#include "test_support.hpp"

namespace velmoran::front::test {
namespace {

// Compared byte for byte, so the order of the keys and the lack of spaces matter.
constexpr const char* kHealth = R"({"service":"velmoran","status":"healthy","version":"0.1.0"})";

// What the client has seen of one stream so far. The three end states differ: `ended` means the
// server finished its answer, `reset` that it sent RST_STREAM, `closed` that nghttp2 is done with
// the stream in both directions. An answer can have ended while the stream is still open because
// the request body is unfinished.
struct H2Stream {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  std::string body;
  bool ended = false;  // END_STREAM received
  bool closed = false;
  std::uint32_t close_code = 0;
  bool reset = false;  // RST_STREAM received
  std::uint32_t reset_code = 0;

  // Returns the first match, or null if the field has not arrived. Names are compared exactly, and
  // HTTP/2 field names are lower case on the wire, so ask in lower case. The pointer goes into
  // `headers` and is invalid once more fields are appended.
  const std::string* header(const std::string& n) const {
    for (const auto& [k, v] : headers)
      if (k == n) return &v;
    return nullptr;
  }
};

// A blocking HTTP/2 client with prior knowledge, driven step by step by the test.
class H2Client {
 public:
  // `window`: the initial flow-control window the client grants each stream, and then the
  // connection too. `receive_buffer`: see Client.
  explicit H2Client(unsigned short port, std::optional<std::uint32_t> window = std::nullopt,
                    int receive_buffer = 0)
      : conn_(port, AF_INET, receive_buffer) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs,
        [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int,
           void* user) -> ssize_t {
          auto* self = static_cast<H2Client*>(user);
          // Claiming the whole length as sent makes nghttp2 move on to the next frame, so held_
          // collects complete frames in the order they were produced.
          if (self->holding_) {
            self->held_.append(reinterpret_cast<const char*>(data), len);
            return static_cast<ssize_t>(len);
          }
          // The failure code makes nghttp2_session_send() return an error, which run_until()
          // reports as false.
          return self->conn_.send({reinterpret_cast<const char*>(data), len})
                     ? static_cast<ssize_t>(len)
                     : static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
           const std::uint8_t* v, std::size_t vl, std::uint8_t, void* user) -> int {
          // The first field of a response creates the stream's entry if the test has not asked for
          // it yet.
          auto& s = static_cast<H2Client*>(user)->streams_[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl);
          std::string value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") s.status = std::stoi(value);
          s.headers.emplace_back(std::move(name), std::move(value));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len,
           void* user) -> int {
          auto* self = static_cast<H2Client*>(user);
          auto& s = self->streams_[id];
          std::string chunk(reinterpret_cast<const char*>(d), len);
          s.body += chunk;
          s.chunks.push_back(chunk);
          // Called from inside nghttp2_session_mem_recv(), so a handler may set flags or record
          // data but must not run the client again: nghttp2 does not allow its send and receive
          // functions to be re-entered from a callback.
          if (self->on_data) self->on_data(id, chunk);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) -> int {
          auto* self = static_cast<H2Client*>(user);
          if (f->hd.type == NGHTTP2_GOAWAY) {
            self->goaway_ = f->goaway.error_code;
            self->goaway_last_stream_ = f->goaway.last_stream_id;
          }
          // Connection-level frames such as SETTINGS carry stream id 0, so an entry 0 appears in
          // the map as well; request ids start at 1.
          auto& s = self->streams_[f->hd.stream_id];
          if (f->hd.type == NGHTTP2_RST_STREAM) {
            s.reset = true;
            s.reset_code = f->rst_stream.error_code;
          }
          // The type has to be checked along with the flag: the bit that means END_STREAM on
          // HEADERS and DATA means ACK on SETTINGS and PING.
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            s.ended = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) -> int {
          auto& s = static_cast<H2Client*>(user)->streams_[id];
          s.closed = true;
          s.close_code = code;
          return 0;
        });
    nghttp2_option* options;
    nghttp2_option_new(&options);
    // Requests submitted before the server's SETTINGS has arrived are not held back at
    // nghttp2's default of 100: a test may open more at once.
    nghttp2_option_set_peer_max_concurrent_streams(options, 1000);
    // The session keeps `this` as the user pointer of the callbacks, so the object must stay at
    // its address for as long as the session lives. Callbacks and options are copied by nghttp2,
    // which is why both can be freed straight away.
    nghttp2_session_client_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    // Submitted even when the list is empty, because a client's connection preface must include a
    // SETTINGS frame. It is only queued here and goes out with the first run_until().
    std::vector<nghttp2_settings_entry> settings;
    if (window) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *window});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (window) {
      // The setting above covers streams but not the connection, whose window stays at 65535 bytes
      // unless changed separately; stream id 0 addresses it. Without this step a large answer
      // would still stop at the connection window. The cast limits `window` to the range of a
      // positive 32-bit integer.
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(*window));
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Submits a request; a body (if any) is sent whole from `body`. `hold` opens a body that is
  // never sent: the request stays open after its headers.
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> extra = {},
                       const std::string* body = nullptr, bool hold = false) {
    // Pseudo-header fields must come before ordinary ones, so `extra` is appended after these
    // four.
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    for (auto& e : extra) h.push_back(std::move(e));
    // The entries point into the strings of `h`, so `h` must not change once this list is built.
    // nghttp2 copies names and values on submission, as no NO_COPY flag is set, and both vectors
    // can go when the function returns.
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : h) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()),
                    reinterpret_cast<std::uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    if (body != nullptr) {
      // The body is read later, while run_until() sends, so it is copied into the client. There is
      // one buffer per client: a second request with a body must wait until the first body has
      // gone out, or it would replace the text and rewind the offset.
      body_ = *body;
      body_off_ = 0;
      prd.source.ptr = this;
      prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                             std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
        auto* self = static_cast<H2Client*>(src->ptr);
        // nghttp2 asks for a frame's worth at a time, so a long body takes many calls. The end
        // flag is set in the call that hands over the last byte; an empty body yields 0 bytes and
        // the flag at once.
        const std::size_t n = std::min(len, self->body_.size() - self->body_off_);
        std::memcpy(buf, self->body_.data() + self->body_off_, n);
        self->body_off_ += n;
        if (self->body_off_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
    }
    // Deferring parks the body until nghttp2_session_resume_data() is called, which this client
    // does not do. The server sees the headers without END_STREAM and keeps waiting. Set after the
    // block above, it wins if a body was given too.
    if (hold) {
      prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                             std::uint32_t*, nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    }
    // Without a data provider nghttp2 puts END_STREAM on the headers. The result is the new stream
    // id, odd and rising by two from 1, or a negative error code.
    return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                  body != nullptr || hold ? &prd : nullptr, nullptr);
  }
  // Sends at once, unlike request(), along with whatever else is queued, so the test need not run
  // the client for the reset to reach the server.
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }
  // Exchanges frames until `done` holds; false if the connection ended first.
  bool run_until(const std::function<bool()>& done) {
    // The order matters: sending comes before the test of `done`, and the test before the blocking
    // read. A predicate that is true from the start therefore just flushes the output and reads
    // nothing, while one that is never true runs until the connection ends.
    for (;;) {
      if (nghttp2_session_send(session_) != 0) return false;
      if (done()) return true;
      if (!conn_.fill()) return false;
      raw_ = conn_.take();
      // Reading may queue replies, such as the acknowledgement of SETTINGS or window updates; the
      // next pass sends them before `done` is looked at again.
      const auto rv = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const std::uint8_t*>(raw_.data()), raw_.size());
      raw_.clear();
      if (rv < 0) return false;
    }
  }
  bool run_until_closed(std::int32_t id) {
    return run_until([&] { return streams_[id].closed; });
  }
  // An id without any frames yet gets a default entry, with status 0. References stay valid while
  // other streams are added, since a std::map does not move its elements and nothing is erased.
  H2Stream& stream(std::int32_t id) { return streams_[id]; }
  // The server's limit on concurrent streams as the client has received it.
  std::uint32_t server_stream_limit() {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  // While holding, frames are kept back instead of sent; send_held() sends them later, after
  // whatever went out meanwhile.
  void hold_output(bool hold) { holding_ = hold; }
  // Empties the buffer in the same step, so a second call cannot send the frames twice.
  bool send_held() { return conn_.send(std::exchange(held_, {})); }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  std::int32_t goaway_last_stream() const { return goaway_last_stream_; }

  std::function<void(std::int32_t, const std::string&)> on_data;

 private:
  Client conn_;
  bool holding_ = false;
  std::string held_;
  std::optional<std::uint32_t> goaway_;
  // -1 until a GOAWAY arrives; 0 is a real value there, meaning that no stream was processed.
  std::int32_t goaway_last_stream_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Stream> streams_;
  std::string raw_;
  std::string body_;
  std::size_t body_off_ = 0;
};

// probe_ must be declared before server_, whose initialiser copies the pointer into the route
// setup. GoogleTest builds a new fixture for each test, so flags and gate start fresh.
class Http2Test : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  RunningServer server_{[p = probe_](Router& r) { add_test_routes(r, p); }};
};

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so a failed command shows up as unexpected output.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(Http2Test, CurlWithPriorKnowledgeGetsTheSameHealthForGetAndPost) {
  for (const char* method : {"GET", "POST"}) {
    // The doubled backslash leaves \n for curl to expand, so the output is the body, a line break,
    // then status and protocol version: "200 2" shows that the answer really came over HTTP/2.
    const std::string out = run_command(
        "curl -s --max-time 10 --http2-prior-knowledge -X " + std::string(method) +
        " -w '\\n%{http_code} %{http_version}' http://127.0.0.1:" + std::to_string(server_.port()) +
        "/health");
    EXPECT_EQ(out, std::string(kHealth) + "\n200 2") << method;
  }
}

TEST_F(Http2Test, RoutesPreflightAndNotFound) {
  H2Client c(server_.port());
  const auto health = c.request("GET", "/health?probe=1");
  const auto options = c.request("OPTIONS", "/anything");
  const auto missing = c.request("GET", "/missing");
  // The three streams share the connection and may finish in any order, so the test waits for all
  // of them before looking at one.
  ASSERT_TRUE(c.run_until([&] {
    return c.stream(health).closed && c.stream(options).closed && c.stream(missing).closed;
  }));
  EXPECT_EQ(c.stream(health).status, 200);
  EXPECT_EQ(c.stream(health).body, kHealth);
  EXPECT_EQ(*c.stream(health).header("content-type"), "application/json");
  EXPECT_EQ(*c.stream(health).header("access-control-allow-origin"), "*");
  EXPECT_EQ(c.stream(options).status, 200);
  EXPECT_EQ(c.stream(options).body, "");
  EXPECT_EQ(*c.stream(options).header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(c.stream(missing).status, 404);
  EXPECT_EQ(*c.stream(missing).header("access-control-allow-origin"), "*");
}

TEST_F(Http2Test, ManyStreamsOnOneConnection) {
  H2Client c(server_.port());
  std::vector<std::int32_t> ids;
  // Fifty stays below the server's limit of 128 concurrent streams, so none of these may be
  // refused.
  for (int i = 0; i < 50; ++i) ids.push_back(c.request(i % 2 ? "POST" : "GET", "/health"));
  ASSERT_TRUE(c.run_until([&] {
    for (auto id : ids)
      if (!c.stream(id).closed) return false;
    return true;
  }));
  for (auto id : ids) EXPECT_EQ(c.stream(id).body, kHealth);
}

TEST_F(Http2Test, ChatRouteBodyChecksApply) {
  H2Client c(server_.port());
  const std::string body = "{}";
  const auto id =
      c.request("POST", "/v1/chat/completions", {{"content-type", "text/plain"}}, &body);
  ASSERT_TRUE(c.run_until_closed(id));
  EXPECT_EQ(c.stream(id).status, 415);
  EXPECT_EQ(c.stream(id).body, "Expected request with `Content-Type: application/json`");
}

TEST_F(Http2Test, StreamedBodyArrivesChunkByChunk) {
  H2Client c(server_.port());
  // Opening the gate from the data callback means the second chunk cannot be produced before the
  // first has arrived. A server that collected the whole body before sending would never get that
  // far, and the two pieces cannot merge into one DATA frame.
  c.on_data = [&](std::int32_t, const std::string&) { probe_->gate = true; };
  const auto id = c.request("GET", "/test/stream");
  ASSERT_TRUE(c.run_until_closed(id));
  const auto& s = c.stream(id);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.chunks, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.reset);
  EXPECT_EQ(*s.header("content-type"), "text/event-stream");
  // The server drops the source on its own time, so the flag may lag behind the client's view of
  // the closed stream.
  EXPECT_TRUE(eventually([&] { return probe_->source_destroyed.load(); }));
}

TEST_F(Http2Test, ErrorChunkResetsTheStream) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/test/stream-error");
  ASSERT_TRUE(c.run_until_closed(id));
  const auto& s = c.stream(id);
  EXPECT_EQ(s.body, "partial");
  // HTTP/2 has no missing last chunk to reveal a cut body; the absent END_STREAM and the reset
  // tell the client that "partial" is not the whole answer.
  EXPECT_FALSE(s.ended);
  EXPECT_TRUE(s.reset);
  EXPECT_EQ(s.reset_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

// With windows wide enough that flow control never stops the server, a client that starts
// reading late makes the socket take an answer only in parts: the parts must join up exactly.
TEST_F(Http2Test, LargeAnswerToALateReaderArrivesWhole) {
  const std::string big = big_body();
  for (const auto& [path, expected] :
       {std::pair{"/test/big", big}, std::pair{"/test/big-stream", big + "tail"}}) {
    SCOPED_TRACE(path);
    H2Client c(server_.port(), 64u << 20, 4096);
    const auto id = c.request("GET", path);
    // Flushes the request without reading anything, so during the sleep the answer piles up
    // against the small receive buffer.
    ASSERT_TRUE(c.run_until([] { return true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.run_until_closed(id));
    EXPECT_EQ(c.stream(id).status, 200);
    EXPECT_EQ(c.stream(id).body.size(), expected.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing the whole body; the size
    // check before it gives a first hint.
    EXPECT_TRUE(c.stream(id).body == expected);
  }
}

TEST_F(Http2Test, ClientResetDropsTheSource) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/test/hang-stream");
  // Waiting for a chunk proves that the source exists, so its destruction later can be put down to
  // the reset.
  ASSERT_TRUE(c.run_until([&] { return !c.stream(id).chunks.empty(); }));
  EXPECT_FALSE(probe_->source_destroyed);
  c.reset(id);
  EXPECT_TRUE(eventually([&] { return probe_->source_destroyed.load(); }));
  // The connection itself carries on.
  const auto next = c.request("GET", "/health");
  ASSERT_TRUE(c.run_until_closed(next));
  EXPECT_EQ(c.stream(next).status, 200);
}

TEST_F(Http2Test, ClientResetCancelsTheHandler) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/test/hang");
  ASSERT_TRUE(c.run_until([] { return true; }));
  // A reset read together with its request ends the stream before any handler runs; here the
  // handler must be running first.
  ASSERT_TRUE(eventually([&] { return probe_->handler_started.load(); }));
  c.reset(id);
  EXPECT_TRUE(eventually([&] { return probe_->handler_cancelled.load(); }));
}

TEST_F(Http2Test, DeclaredLengthOverLimitIs413BeforeTheBody) {
  H2Client c(server_.port());
  // Headers without END_STREAM, and the body is never sent.
  const auto id = c.request("POST", "/v1/chat/completions",
                            {{"content-type", "application/json"}, {"content-length", "2097153"}},
                            nullptr, true);
  // The client's half stays open, as its body never ends, so the stream can close only through a
  // reset by the server. `ended` then shows that the complete 413 came before that reset.
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).closed; }));
  EXPECT_TRUE(c.stream(id).ended);
  EXPECT_EQ(c.stream(id).status, 413);
  EXPECT_EQ(c.stream(id).body,
            "Failed to buffer the request body: length limit exceeded (2097152 bytes; "
            "raise server.max_body_bytes)");
}

TEST_F(Http2Test, DataPastTheLimitIs413) {
  H2Client c(server_.port());
  // One byte over 2 MiB and sent without a content-length, so the server can find the excess only
  // by counting the DATA it receives.
  const std::string body(2097153, 'a');
  const auto id =
      c.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, &body);
  // The answer may be complete while part of the body is still unsent, so the end of the answer is
  // enough to stop.
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).ended || c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, 413);
}

TEST_F(Http2Test, OversizedHeaderListIs431) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/health", {{"x-big", std::string(17 * 1024, 'a')}});
  ASSERT_TRUE(c.run_until([&] { return c.stream(id).ended || c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, 431);
}

// A client that opens more streams than it is allowed loses only those beyond the limit, and
// the others are served, whether the limit had been acknowledged or not.
TEST_F(Http2Test, StreamsBeyondTheLimitAreRefusedOneByOne) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "after the acknowledgement" : "before the acknowledgement");
    H2Client c(server_.port());
    // Must come before holding starts: the preface has to reach the server ahead of the requests,
    // or it would never send its own SETTINGS.
    ASSERT_TRUE(c.run_until([] { return true; }));  // preface and SETTINGS
    // Framed while the client has not seen the server's limit, so none is held back...
    c.hold_output(true);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(c.request("GET", "/test/hang"));
    ASSERT_TRUE(c.run_until([] { return true; }));
    c.hold_output(false);
    // ...and sent, all at once, after the acknowledgement of the server's SETTINGS.
    if (acknowledged) {
      // run_until() sends before it checks, so once the limit is visible the acknowledgement has
      // already gone out, ahead of the held requests. In the other round the held requests go
      // first.
      ASSERT_TRUE(c.run_until([&] { return c.server_stream_limit() == 128; }));
    }
    ASSERT_TRUE(c.send_held());
    const auto refused = [&] {
      int n = 0;
      for (auto id : ids) n += c.stream(id).closed;
      return n;
    };
    // The handlers hang, so no admitted stream closes by itself: 200 requests less 128 admitted
    // leaves 72 closed by refusal.
    ASSERT_TRUE(c.run_until([&] { return refused() == 72; }));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const H2Stream& s = c.stream(ids[i]);
      EXPECT_EQ(s.reset, i >= 128) << i;
      if (s.reset) {
        EXPECT_EQ(s.reset_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
      }
    }
    EXPECT_EQ(c.server_stream_limit(), 128u);
    // The admitted streams are being served: one that ends makes room for the next.
    c.reset(ids[0]);
    // Needs the reset just before it: with 128 streams still hanging, this request would be one
    // too many.
    const auto next = c.request("GET", "/health");
    ASSERT_TRUE(c.run_until_closed(next));
    EXPECT_EQ(c.stream(next).status, 200);
    EXPECT_FALSE(c.goaway());
  }
}

// An HTTP/2 frame as raw bytes (RFC 9113 4.1).
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string f;
  // Length in three bytes, highest first, each cast keeping the low eight bits: 16384 is 0x004000
  // and becomes 00 40 00. Together with type, flags and the four-byte stream id the header is 9
  // bytes.
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// The error code of the GOAWAY among raw frames, if there is one.
std::optional<std::uint32_t> goaway_in(const std::string& bytes) {
  // Steps from frame to frame by header plus payload length, so the input must begin at a frame
  // boundary. An incomplete frame at the end finishes the walk without a result.
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t length = (std::size_t{b[0]} << 16) | (b[1] << 8) | b[2];
    // The payload starts with the last stream id, four bytes, and then the error code, four more:
    // hence at least 8 bytes, and the code at offset 9 + 4 = 13.
    if (b[3] == NGHTTP2_GOAWAY && at + 9 + length <= bytes.size() && length >= 8) {
      return (std::uint32_t{b[13]} << 24) | (b[14] << 16) | (b[15] << 8) | b[16];
    }
    at += 9 + length;
  }
  return std::nullopt;
}

// A connection closed for what the client sent says why first.
TEST_F(Http2Test, ConnectionClosedForAFloodSendsGoaway) {
  // The request's pseudo-header fields, then a literal field whose value never ends in the block.
  const std::string head = std::string("\x82\x86\x84\x00\x01x\x7f\x81\x0f", 9);
  // With flags 0 the block is not finished, so the server must expect CONTINUATION frames, and
  // none of the twenty that follow carries END_HEADERS either.
  std::string continuations = frame(NGHTTP2_HEADERS, 0, 1, head);
  for (int i = 0; i < 20; ++i) continuations += frame(NGHTTP2_CONTINUATION, 0, 1, "aaaa");
  // A field larger than the decoder takes: 128 KiB in one block.
  std::string huge = std::string("\x82\x86\x84\x00\x01x\x7f\x81\x80\x08", 10);
  huge += std::string(128 * 1024, 'a');
  // Cut at 16384 bytes, the default largest frame payload, so that frame size is not what fails.
  // The block has 10 + 131072 = 131082 bytes: one HEADERS frame and eight CONTINUATION frames, the
  // last with 10 bytes and END_HEADERS.
  std::string oversized = frame(NGHTTP2_HEADERS, 0, 1, huge.substr(0, 16384));
  for (std::size_t at = 16384; at < huge.size(); at += 16384) {
    const bool last = at + 16384 >= huge.size();
    oversized +=
        frame(NGHTTP2_CONTINUATION, last ? NGHTTP2_FLAG_END_HEADERS : 0, 1, huge.substr(at, 16384));
  }
  const std::pair<const char*, std::string> cases[] = {
      {"CONTINUATION frames without end", continuations},
      {"header block beyond the decoder", oversized},
  };
  for (const auto& [what, frames] : cases) {
    SCOPED_TRACE(what);
    Client c(server_.port());
    c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "") + frames);
    // Reads until the connection ends, because the GOAWAY may follow other frames.
    std::string received;
    while (c.fill()) received += c.take();
    received += c.take();
    // Absent, or without an error, the client cannot tell a flood from a goodbye.
    EXPECT_NE(goaway_in(received).value_or(NGHTTP2_NO_ERROR),
              static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
}

// The time limits, shortened: a stream that waits on its client for longer is reset; one that
// waits on its producer is not.
TEST_F(Http2Test, DrainSendsGoawayNamingTheLastStreamAndServesItToTheEnd) {
  H2Client c(server_.port());
  // A finished stream before the open one makes the later checks sharper: it must not count as
  // open work, and the GOAWAY must name the second stream, id 3, not this one.
  const auto done = c.request("GET", "/health");
  ASSERT_TRUE(c.run_until_closed(done));
  const auto open_id = c.request("GET", "/test/gated");
  ASSERT_TRUE(c.run_until([] { return true; }));
  // The drain must find the request already with its handler; otherwise the count of open requests
  // would depend on timing.
  ASSERT_TRUE(eventually([&] { return probe_->handler_started.load(); }));

  std::atomic<bool> drained{false};
  const OpenWork open = await_here(server_.listener().drain([&] { drained = true; }));
  EXPECT_EQ(open.requests, 1u);
  ASSERT_TRUE(c.run_until([&] { return c.goaway().has_value(); }));
  EXPECT_EQ(*c.goaway(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c.goaway_last_stream(), open_id);
  EXPECT_FALSE(drained);

  probe_->gate = true;
  ASSERT_TRUE(c.run_until_closed(open_id));
  const auto& s = c.stream(open_id);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "done");
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.reset);
  // The predicate never holds, so false can only mean that the connection ended.
  EXPECT_FALSE(c.run_until([] { return false; })) << "the server closes the connection";
  EXPECT_TRUE(eventually([&] { return drained.load(); }));
}

TEST_F(Http2Test, CutEndsAStreamInFlight) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/test/hang-stream");
  ASSERT_TRUE(c.run_until([&] { return !c.stream(id).body.empty(); }));
  const OpenWork open = await_here(server_.listener().cut());
  EXPECT_EQ(open.requests, 1u);
  // The connection goes without a closing frame for the stream, so run_until() returns false and
  // the partial body stays marked as not ended.
  EXPECT_FALSE(c.run_until([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).body, "first");
  EXPECT_FALSE(c.stream(id).ended);
}

// Same setup as Http2Test but with limits of 200 and 300 ms, so that a test can outwait them.
// Tests that should not meet a time limit belong in the other fixture.
class Http2TimeLimitTest : public ::testing::Test {
 protected:
  static limits::Connection short_limits() {
    limits::Connection t;
    t.head = std::chrono::milliseconds(200);
    t.io = std::chrono::milliseconds(300);
    return t;
  }
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  RunningServer server_{[p = probe_](Router& r) { add_test_routes(r, p); }, test_config(),
                        short_limits()};
};

TEST_F(Http2TimeLimitTest, RequestWhoseBodyNeverComesIsReset) {
  H2Client c(server_.port());
  const auto id = c.request("POST", "/test/hang", {{"content-type", "application/json"}}, nullptr,
                            /*hold=*/true);
  ASSERT_TRUE(c.run_until_closed(id));
  EXPECT_TRUE(c.stream(id).reset);
  EXPECT_EQ(c.stream(id).reset_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  // Status 0 means that no response headers came: the stream was reset without an answer.
  EXPECT_EQ(c.stream(id).status, 0);
  // Only the stream goes: the connection carries on.
  const auto next = c.request("GET", "/health");
  ASSERT_TRUE(c.run_until_closed(next));
  EXPECT_EQ(c.stream(next).status, 200);
}

TEST_F(Http2TimeLimitTest, ReaderThatNeverOpensItsWindowLosesTheStream) {
  // Flow control applies to DATA but not to HEADERS, so with a window of 0 the status arrives and
  // the body cannot. The server is then waiting on its client, and the limit applies.
  H2Client c(server_.port(), /*window=*/0);
  const auto id = c.request("GET", "/test/hang-stream");
  ASSERT_TRUE(c.run_until_closed(id));
  EXPECT_EQ(c.stream(id).status, 200);
  EXPECT_EQ(c.stream(id).body, "");
  EXPECT_TRUE(c.stream(id).reset);
  // The producer (in real use, the upstream call) goes with it.
  EXPECT_TRUE(eventually([&] { return probe_->source_destroyed.load(); }));
}

TEST_F(Http2TimeLimitTest, StreamWaitingOnItsProducerIsKept) {
  H2Client c(server_.port());
  const auto id = c.request("GET", "/test/hang-stream");
  ASSERT_TRUE(c.run_until([&] { return !c.stream(id).chunks.empty(); }));
  // More than twice the 300 ms limit. Nothing is read during the sleep; the request that follows
  // makes the client read what came in meanwhile, so a reset of the first stream would show in the
  // checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the I/O limit
  const auto next = c.request("GET", "/health");
  ASSERT_TRUE(c.run_until_closed(next));
  EXPECT_FALSE(c.stream(id).reset);
  EXPECT_FALSE(c.stream(id).closed);
  EXPECT_FALSE(probe_->source_destroyed);
}

}  // namespace
}  // namespace velmoran::front::test
