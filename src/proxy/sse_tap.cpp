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
  // Nearly every event is a content delta without counts (OpenAI's carry "usage":null): a payload
  // that spells neither "prompt_tokens", which a usage counted here must have, nor a \u escape
  // (which could spell it) is not parsed at all.
  if (payload.find("prompt_tokens") == std::string_view::npos &&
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
                           bool is_local, std::optional<std::string> profile,
                           std::unique_ptr<StreamCodec> codec, std::optional<StreamMeter> meter)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      is_local_(is_local),
      profile_(std::move(profile)),
      started_(std::chrono::steady_clock::now()),
      codec_(std::move(codec)),
      meter_(std::move(meter)) {
  if (meter_) meter_->metrics->stream_opened();
}

SseTapStream::~SseTapStream() {
  // A stream dropped before its end was abandoned by its client.
  meter_end(metrics::Outcome::ClientGone);
}

void SseTapStream::on_usage(std::uint64_t prompt, std::uint64_t completion) {
  stats_->write([&](stats::Stats& s) {
    s.record_stream_usage(model_, is_local_, profile_, prompt, completion);
  });
  prompt_tokens_ = prompt;
  completion_tokens_ = completion;
}

void SseTapStream::meter_end(metrics::Outcome outcome) {
  if (!meter_) return;
  auto& m = *meter_->metrics;
  m.request(meter_->route, meter_->api, meter_->model, outcome);
  m.tokens(meter_->route, meter_->token_model, prompt_tokens_, completion_tokens_);
  m.observe(metrics::Timing::Call, meter_->route,
            std::chrono::steady_clock::now() - meter_->call_start);
  m.stream_closed();
  meter_.reset();
}

std::optional<front::BodyChunk> SseTapStream::close_codec(front::BodyChunk::Kind end) {
  if (!codec_) return std::nullopt;
  std::string tail = codec_->finish();
  const TokenUsage u = codec_->usage();
  if (u.prompt_tokens && u.completion_tokens &&
      (*u.prompt_tokens != 0 || *u.completion_tokens != 0)) {
    on_usage(*u.prompt_tokens, *u.completion_tokens);
  }
  const bool clean = codec_->complete();
  codec_.reset();
  // A translation that did not reach its clean end told the client so: the stream broke.
  if (!clean) meter_end(metrics::Outcome::Broken);
  if (tail.empty()) return std::nullopt;
  last_ = end;
  return front::BodyChunk{front::BodyChunk::Kind::Data, std::move(tail)};
}

asio::awaitable<front::BodyChunk> SseTapStream::next() {
  if (last_) {
    const auto kind = *last_;
    last_.reset();
    co_return front::BodyChunk{kind, {}};
  }
  if (finished_) co_return front::BodyChunk{front::BodyChunk::Kind::End, {}};
  upstream::Chunk c;
  // A translation may make nothing of a chunk (an event cut short): read on until it does.
  for (;;) {
    c = co_await inner_->next();
    if (c.kind != upstream::Chunk::Kind::Data) break;
    bytes_ += c.data.size();
    if (meter_ && !first_event_seen_) {
      first_event_seen_ = true;
      meter_->metrics->observe(metrics::Timing::FirstEvent, meter_->route,
                               std::chrono::steady_clock::now() - meter_->call_start);
    }
    if (!codec_) {
      reader_.feed(c.data, [&](const SseLineReader::Usage& u) {
        on_usage(u.prompt_tokens, u.completion_tokens);
      });
      co_return front::BodyChunk{front::BodyChunk::Kind::Data, std::move(c.data)};
    }
    codec_->feed(c.data);
    if (!c.data.empty())
      co_return front::BodyChunk{front::BodyChunk::Kind::Data, std::move(c.data)};
  }
  if (c.kind == upstream::Chunk::Kind::End) {
    finished_ = true;
    log::server().info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                       elapsed_secs(started_), bytes_);
    auto tail = close_codec(front::BodyChunk::Kind::End);
    if (meter_) meter_end(metrics::outcome_of_status(meter_->status));
    if (tail) co_return std::move(*tail);
    co_return front::BodyChunk{front::BodyChunk::Kind::End, {}};
  }
  finished_ = true;
  // A cancelled read means the client went away: the tap is dropped silently.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    meter_end(metrics::Outcome::ClientGone);
    co_return front::BodyChunk{front::BodyChunk::Kind::Error, {}};
  }
  log::server().error(
      "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): "
      "{}",
      model_, elapsed_secs(started_), bytes_, c.error.connect, c.error.timeout,
      upstream::error_chain(c.error));
  stats_->write([](stats::Stats& s) { s.record_stream_mid_error(); });
  // The client's API may say so in its own error event before the stream breaks off.
  auto tail = close_codec(front::BodyChunk::Kind::Error);
  meter_end(metrics::Outcome::Broken);
  if (tail) co_return std::move(*tail);
  co_return front::BodyChunk{front::BodyChunk::Kind::Error, {}};
}

}  // namespace velmoran::proxy
