// The body of every streamed chat answer: hands each chunk of the model server's stream on
// unchanged the moment it arrives, while reading its `data:` lines for token usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "stats/stats.hpp"
#include "upstream/http_client.hpp"

namespace velmoran::server {

// The longest unfinished line kept between chunks; a longer one is dropped from the buffer.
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
};

class SseTapStream final : public BodySource {
 public:
  SseTapStream(std::unique_ptr<upstream::Transfer> inner, std::shared_ptr<stats::SharedStats> stats,
               std::string model, bool is_local, std::optional<std::string> profile);
  boost::asio::awaitable<BodyChunk> next() override;
  bool ready() const override { return finished_ || inner_->ready(); }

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
  bool finished_ = false;
};

template <class F>
void SseLineReader::feed(std::string_view chunk, F&& on_usage) {
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto u = read_line(line)) on_usage(*u);
  };
  std::size_t pos = 0;
  // The unfinished line from earlier chunks is completed first; the rest of the chunk is scanned
  // in place, so only the tail of a chunk is ever copied.
  if (!line_buffer_.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      line_buffer_.append(chunk);
      if (line_buffer_.size() > kMaxSseLine) line_buffer_.clear();
      return;
    }
    line_buffer_.append(chunk.substr(0, nl));
    handle(line_buffer_);
    line_buffer_.clear();
    pos = nl + 1;
  }
  for (;;) {
    const std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) break;
    handle(chunk.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::size_t rest = chunk.size() - pos;
  if (rest > kMaxSseLine) return;
  line_buffer_.assign(chunk.substr(pos));
}

}  // namespace velmoran::server
