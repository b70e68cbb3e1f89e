// Test-only routes with streamed bodies and handlers that never finish, registered through the
// router's table so no production route exists for them.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "front/router.hpp"

namespace velmoran::front::test {

struct Probe {
  std::atomic<bool> source_destroyed{false};
  std::atomic<bool> handler_started{false};
  std::atomic<bool> handler_cancelled{false};
  std::atomic<bool> gate{false};  // opened by the test to let the second chunk out
};

// Plays a script of chunks; optionally holds the second until the gate opens; after the script
// it waits forever (a model that went quiet).
class ScriptedSource : public BodySource {
 public:
  ScriptedSource(std::vector<BodyChunk> script, std::shared_ptr<Probe> probe, bool gated)
      : script_(std::move(script)), probe_(std::move(probe)), gated_(gated) {}
  ~ScriptedSource() override { probe_->source_destroyed = true; }

  boost::asio::awaitable<BodyChunk> next() override {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    if (gated_ && i_ == 1) {
      while (!probe_->gate) {
        t.expires_after(std::chrono::milliseconds(5));
        auto [ec] = co_await t.async_wait(as_tuple(use_awaitable));
        if (ec) co_return BodyChunk{BodyChunk::Kind::Error, {}};
      }
    }
    if (i_ < script_.size()) co_return script_[i_++];
    t.expires_at(boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(as_tuple(use_awaitable));
    co_return BodyChunk{BodyChunk::Kind::Error, {}};
  }
  // Ready while the script has a chunk that is not held back, so the head goes with it.
  bool ready() const override {
    return i_ < script_.size() && !(gated_ && i_ == 1 && !probe_->gate);
  }

 private:
  std::vector<BodyChunk> script_;
  std::size_t i_ = 0;
  std::shared_ptr<Probe> probe_;
  bool gated_;
};

inline BodyChunk data(std::string s) {
  return {BodyChunk::Kind::Data, std::move(s)};
}
inline BodyChunk end() {
  return {BodyChunk::Kind::End, {}};
}
inline BodyChunk error() {
  return {BodyChunk::Kind::Error, {}};
}

// Larger than any socket's send buffer, in a pattern that shows a byte lost, repeated or moved.
inline std::string big_body() {
  std::string s(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i + i / 4093) % 26);
  return s;
}

inline void add_test_routes(Router& router, std::shared_ptr<Probe> probe) {
  auto streamed = [probe](std::vector<BodyChunk> script, bool gated) {
    return [probe, script, gated](const Request&) -> boost::asio::awaitable<Response> {
      Response r;
      r.headers.emplace_back("content-type", "text/event-stream");
      r.stream = std::make_unique<ScriptedSource>(script, probe, gated);
      co_return r;
    };
  };
  router.add_async("/test/stream", streamed({data("first"), data("second"), end()}, true));
  router.add_async("/test/stream-error", streamed({data("partial"), error()}, false));
  router.add_async("/test/hang-stream", streamed({data("first")}, false));
  router.add_async("/test/silent-stream", streamed({}, false));
  router.add_async("/test/big-stream", streamed({data(big_body()), data("tail"), end()}, false));
  router.add_async("/test/big", [](const Request&) -> boost::asio::awaitable<Response> {
    Response r;
    r.headers.emplace_back("content-type", "text/plain");
    r.body = big_body();
    co_return r;
  });
  // The request's header fields and body as the handler sees them.
  router.add_sync("/test/echo", [](const Request& req) {
    std::string out;
    for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
    return Response::text(200, out + "\n" + req.body);
  });
  // A request in flight until the test opens the gate, then a plain answer.
  router.add_async("/test/gated", [probe](const Request&) -> boost::asio::awaitable<Response> {
    probe->handler_started = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!probe->gate) {
      t.expires_after(std::chrono::milliseconds(5));
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return Response::empty(500);
    }
    co_return Response::text(200, "done");
  });
  router.add_async("/test/hang", [probe](const Request&) -> boost::asio::awaitable<Response> {
    probe->handler_started = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                boost::asio::steady_timer::time_point::max());
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) probe->handler_cancelled = true;
    co_return Response::empty(500);
  });
}

}  // namespace velmoran::front::test
