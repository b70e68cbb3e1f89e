// Drives an HTTP/2 connection with the client's bytes split into pieces, without a socket: the
// client preface, then the input as frames. After each piece the session's answer is taken and
// its handlers run. Its routes answer at once, later, as a stream, with an error, or never; at
// the end every stream is stopped and nothing may be left behind.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "front/http2_session.hpp"
#include "front/limits.hpp"
#include "front/router.hpp"
#include "split.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmoran::front;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Chunks of `size` bytes, `count` of them, then the end or an error.
class Chunks final : public BodySource {
 public:
  Chunks(int count, std::size_t size, bool error) : left_(count), size_(size), error_(error) {}
  asio::awaitable<BodyChunk> next() override {
    if (left_ == 0) co_return BodyChunk{error_ ? BodyChunk::Kind::Error : BodyChunk::Kind::End, {}};
    --left_;
    co_return BodyChunk{BodyChunk::Kind::Data, std::string(size_, 'd')};
  }
  bool ready() const override { return true; }

 private:
  int left_;
  std::size_t size_;
  bool error_;
};

std::shared_ptr<const Router> make_router() {
  auto router = std::make_shared<Router>();
  router->add_fixed("/", Response::text(200, "fixed"));
  router->add_sync("/sync", [](const Request& req) {
    return Response::text(200, std::to_string(req.body.size()));
  });
  router->add_async("/echo", [](const Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.body);
  });
  auto streamed = [](int count, std::size_t size, bool error) {
    return [=](const Request&) -> asio::awaitable<Response> {
      Response r;
      r.stream = std::make_unique<Chunks>(count, size, error);
      co_return r;
    };
  };
  router->add_async("/stream", streamed(3, 40 * 1024, false));
  router->add_async("/small", streamed(2, 10, false));
  router->add_async("/error", streamed(1, 100, true));
  router->add_async("/hang", [](const Request&) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::empty(500);
  });
  return router;
}

const std::shared_ptr<const Router>& router() {
  static const auto r = make_router();
  return r;
}

// The first frame the client sees is the server's SETTINGS, with the real stream limit.
void check_settings(const std::string& out) {
  if (out.size() < 9 || out[3] != 0x4) fail("the session did not begin with SETTINGS");
  const auto* b = reinterpret_cast<const unsigned char*>(out.data());
  const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
  for (std::size_t i = 9; i + 6 <= 9 + length && i + 6 <= out.size(); i += 6) {
    const unsigned id = (b[i] << 8) | b[i + 1];
    const std::uint32_t v = (std::uint32_t{b[i + 2]} << 24) | (std::uint32_t{b[i + 3]} << 16) |
                            (std::uint32_t{b[i + 4]} << 8) | b[i + 5];
    if (id == 0x3) {
      if (v != limits::kMaxConcurrentStreams) fail("the client was told another stream limit");
      return;
    }
  }
  fail("SETTINGS without the stream limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = velmoran::fuzz::split_input(data, size);
  asio::io_context io;
  // Runs what is ready; an io_context that ran out of work once must be restarted for more.
  auto run_ready = [&io] {
    io.restart();
    io.poll();
  };
  std::weak_ptr<Http2Session> alive;
  {
    auto session = std::make_shared<Http2Session>(
        asio::ip::tcp::socket(io), boost::beast::flat_buffer(), router(), limits::Connection{});
    alive = session;
    if (!session->start()) fail("the session did not start");
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    bool open =
        session->receive(reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size());
    std::string out;
    bool first = true;
    auto exchange = [&] {
      run_ready();
      out.clear();
      if (!session->take_output(out, 1 << 20)) return false;
      if (first && !out.empty()) {
        check_settings(out);
        first = false;
      }
      return true;
    };
    for (const std::string_view piece : split.pieces) {
      if (!open || session->finished()) break;
      open = session->receive(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
      if (!exchange()) break;
    }
    exchange();
    session->stop();
  }
  run_ready();
  // Handlers hold the session while they run: once stopped, none may keep it.
  if (!alive.expired()) fail("the session outlived its stop");
  return 0;
}
