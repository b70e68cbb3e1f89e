#include "proxy/sse_tap.hpp"

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "proxy/outbound.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;

std::optional<SseLineReader::Usage> SseLineReader::read_line(std::string_view line) const {
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  // Nearly every event is a content delta without usage: a payload that spells neither "usage" nor
  // a \u escape (which could spell it) cannot carry the key, so it is not parsed at all.
  if (payload.find("usage") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  const auto usage = read_usage(payload);
  if (!usage || !usage->prompt_tokens || !usage->completion_tokens) return std::nullopt;
  if (*usage->prompt_tokens == 0 && *usage->completion_tokens == 0) return std::nullopt;
  return Usage{*usage->prompt_tokens, *usage->completion_tokens};
}

SseTapStream::SseTapStream(std::unique_ptr<upstream::Transfer> inner,
                           std::shared_ptr<stats::SharedStats> stats, std::string model,
                           bool is_local, std::optional<std::string> profile)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      is_local_(is_local),
      profile_(std::move(profile)),
      started_(std::chrono::steady_clock::now()) {}

asio::awaitable<front::BodyChunk> SseTapStream::next() {
  if (finished_) co_return front::BodyChunk{front::BodyChunk::Kind::End, {}};
  upstream::Chunk c = co_await inner_->next();
  switch (c.kind) {
    case upstream::Chunk::Kind::Data: {
      bytes_ += c.data.size();
      reader_.feed(c.data, [&](const SseLineReader::Usage& u) {
        stats_->write([&](stats::Stats& s) {
          s.record_stream_usage(model_, is_local_, profile_, u.prompt_tokens, u.completion_tokens);
        });
      });
      co_return front::BodyChunk{front::BodyChunk::Kind::Data, std::move(c.data)};
    }
    case upstream::Chunk::Kind::End:
      finished_ = true;
      log::server().info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                         elapsed_secs(started_), bytes_);
      co_return front::BodyChunk{front::BodyChunk::Kind::End, {}};
    case upstream::Chunk::Kind::Error:
      break;
  }
  finished_ = true;
  // A cancelled read means the client went away: the tap is dropped silently.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    co_return front::BodyChunk{front::BodyChunk::Kind::Error, {}};
  log::server().error(
      "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): "
      "{}",
      model_, elapsed_secs(started_), bytes_, c.error.connect, c.error.timeout,
      upstream::error_chain(c.error));
  stats_->write([](stats::Stats& s) { s.record_stream_mid_error(); });
  co_return front::BodyChunk{front::BodyChunk::Kind::Error, {}};
}

}  // namespace velmoran::proxy
