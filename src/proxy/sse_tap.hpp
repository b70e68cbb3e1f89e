// The body of every streamed chat answer: hands each chunk of the model server's stream on
// unchanged the moment it arrives, while reading its `data:` lines for token usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "front/http_types.hpp"
#include "metrics/metrics.hpp"
#include "proxy/exchange.hpp"
#include "stats/stats.hpp"
#include "upstream/http_client.hpp"

namespace velmoran::proxy {

// The longest line read; a longer one is skipped whole, however the stream was cut, so the
// buffer kept between chunks never holds more.
inline constexpr std::size_t kMaxSseLine = 65536;

// Line scanning and usage extraction, apart from I/O so that it can be fed any split of a stream.
class SseLineReader {
 public:
  struct Usage {
    std::uint64_t prompt_tokens;
    std::uint64_t completion_tokens;
  };
  // Reads the complete lines that `chunk` finishes and calls `on_usage` for each qualifying event.
  template <class F>
  void feed(std::string_view chunk, F&& on_usage);
  const std::string& pending() const { return line_buffer_; }

 private:
  std::optional<Usage> read_line(std::string_view line) const;
  std::string line_buffer_;
  bool skipping_ = false;  // inside a line longer than kMaxSseLine, up to its line feed
};

// What the metrics learn from a stream: the request it answers and when its call was sent.
struct StreamMeter {
  std::shared_ptr<metrics::Metrics> metrics;
  metrics::Route route;
  config::Api api;                  // the client's
  metrics::ModelIndex model;        // the client's model, for the request count
  metrics::ModelIndex token_model;  // the model that answers, for the token counts
  std::chrono::steady_clock::time_point call_start;
  unsigned status;  // of the answer's head
};

// With a codec, the client gets what the codec makes of each chunk (a translation to its API, or
// the chunk itself while the codec reads that API's usage), and the usage is recorded once when
// the stream ends.
class SseTapStream final : public front::BodySource {
 public:
  SseTapStream(std::unique_ptr<upstream::Transfer> inner, std::shared_ptr<stats::SharedStats> stats,
               std::string model, bool is_local, std::optional<std::string> profile,
               std::unique_ptr<StreamCodec> codec = nullptr,
               std::optional<StreamMeter> meter = std::nullopt);
  ~SseTapStream() override;
  SseTapStream(const SseTapStream&) = delete;
  SseTapStream& operator=(const SseTapStream&) = delete;
  boost::asio::awaitable<front::BodyChunk> next() override;
  bool ready() const override { return finished_ || last_.has_value() || inner_->ready(); }

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<upstream::Transfer> inner_;
  std::shared_ptr<stats::SharedStats> stats_;
  std::string model_;
  bool is_local_;
  std::optional<std::string> profile_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bytes_ = 0;
  SseLineReader reader_;
  std::unique_ptr<StreamCodec> codec_;
  // The end (clean or not) held back while the codec's closing bytes go out first.
  std::optional<front::BodyChunk::Kind> last_;
  bool finished_ = false;

  std::optional<StreamMeter> meter_;
  bool first_event_seen_ = false;
  std::uint64_t prompt_tokens_ = 0;  // the last usage the stream reported, for the metrics
  std::uint64_t completion_tokens_ = 0;

  // The codec's closing bytes and its usage, once; the stream's end follows them.
  std::optional<front::BodyChunk> close_codec(front::BodyChunk::Kind end);
  void on_usage(std::uint64_t prompt, std::uint64_t completion);
  // The request's count, timing and tokens, once, when the stream ends or is dropped.
  void meter_end(metrics::Outcome outcome);
};

template <class F>
void SseLineReader::feed(std::string_view chunk, F&& on_usage) {
  auto handle = [&](std::string_view line) {
    if (line.size() > kMaxSseLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto u = read_line(line)) on_usage(*u);
  };
  std::size_t pos = 0;
  // The line left unfinished by earlier chunks is completed (or its skipping ended) first; the
  // rest of the chunk is scanned in place, so only the tail of a chunk is ever copied.
  if (skipping_ || !line_buffer_.empty()) {
    const std::size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    if (!skipping_ && line_buffer_.size() + part.size() > kMaxSseLine) {
      line_buffer_.clear();
      skipping_ = true;
    }
    if (nl == std::string_view::npos) {
      if (!skipping_) line_buffer_.append(part);
      return;
    }
    if (!skipping_) {
      line_buffer_.append(part);
      handle(line_buffer_);
    }
    line_buffer_.clear();
    skipping_ = false;
    pos = nl + 1;
  }
  for (;;) {
    const std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) break;
    handle(chunk.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::size_t rest = chunk.size() - pos;
  if (rest > kMaxSseLine) {
    skipping_ = true;
    return;
  }
  line_buffer_.assign(chunk.substr(pos));
}

}  // namespace velmoran::proxy
