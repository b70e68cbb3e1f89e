#include "proxy/sse_tap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

namespace velmoran::proxy {
namespace {

namespace asio = boost::asio;

// A model-server stream played from memory.
class ScriptedTransfer final : public upstream::Transfer {
 public:
  explicit ScriptedTransfer(std::deque<upstream::Chunk> chunks) : chunks_(std::move(chunks)) {}
  const upstream::ResponseHead& head() const override { return head_; }
  asio::awaitable<Result<std::string, upstream::TransportError>> read_all() override {
    co_return std::string();
  }
  asio::awaitable<upstream::Chunk> next() override {
    if (chunks_.empty()) co_return upstream::Chunk{};
    auto c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return c;
  }
  bool ready() const override { return !chunks_.empty(); }

 private:
  upstream::ResponseHead head_{200, "OK", {}};
  std::deque<upstream::Chunk> chunks_;
};

upstream::Chunk data(std::string s) {
  return {upstream::Chunk::Kind::Data, std::move(s), {}};
}

struct Relayed {
  std::vector<std::string> chunks;
  bool error = false;
};

Relayed drain(SseTapStream& tap) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Relayed> {
        Relayed r;
        for (;;) {
          front::BodyChunk c = co_await tap.next();
          if (c.kind == front::BodyChunk::Kind::Data) {
            r.chunks.push_back(std::move(c.data));
            continue;
          }
          r.error = c.kind == front::BodyChunk::Kind::Error;
          co_return r;
        }
      },
      asio::use_future);
  io.run();
  return fut.get();
}

const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\r\n\r\n"
    ": comment\n"
    "event: message\n"
    "data:{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":0}}\r\n\r\n"
    "data:  {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
    "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n\n"
    "data: {\"usage\":{\"prompt_tokens\":5}}\n\n"
    "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":-1}}\n\n"
    "data: not json usage\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":null}\n\n"
    "data: {\"usage\":{\"\\u0070rompt_tokens\":1,\"completion_tokens\":1}}\n\n"  // an escaped key
    "data: [DONE]\n\n"
    "data: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}";  // no final line feed

TEST(SseTap, EverySplitOfTheStreamCountsTheSameAndRelaysUnchanged) {
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    auto stats = std::make_shared<stats::SharedStats>();
    std::deque<upstream::Chunk> chunks;
    if (cut > 0) chunks.push_back(data(kStream.substr(0, cut)));
    if (cut < kStream.size()) chunks.push_back(data(kStream.substr(cut)));
    SseTapStream tap(std::make_unique<ScriptedTransfer>(std::move(chunks)), stats, "m", false,
                     std::string("p"));
    Relayed r = drain(tap);
    std::string joined;
    for (const auto& c : r.chunks) joined += c;
    ASSERT_EQ(joined, kStream) << "cut at " << cut;
    ASSERT_FALSE(r.error);
    EXPECT_EQ(tap.bytes(), kStream.size());
    stats->read([&](const stats::Stats& s) {
      EXPECT_EQ(s.remote_stream_input_tokens, 16u) << "cut at " << cut;
      EXPECT_EQ(s.remote_stream_output_tokens, 5u) << "cut at " << cut;
      EXPECT_EQ(s.llm_stream_input_tokens, 0u);
      EXPECT_EQ(s.models.at("m").input_tokens, 16u);
      EXPECT_EQ(s.profiles.at("p").output_tokens, 5u);
      EXPECT_EQ(s.stream_mid_errors, 0u);
    });
  }
}

TEST(SseTap, ByteByByteStream) {
  auto stats = std::make_shared<stats::SharedStats>();
  std::deque<upstream::Chunk> chunks;
  for (char c : kStream) chunks.push_back(data(std::string(1, c)));
  SseTapStream tap(std::make_unique<ScriptedTransfer>(std::move(chunks)), stats, "local", true,
                   std::nullopt);
  Relayed r = drain(tap);
  EXPECT_EQ(r.chunks.size(), kStream.size());
  stats->read([&](const stats::Stats& s) {
    EXPECT_EQ(s.llm_stream_input_tokens, 16u);
    EXPECT_EQ(s.llm_stream_output_tokens, 5u);
    EXPECT_EQ(s.remote_stream_input_tokens, 0u);
    EXPECT_TRUE(s.profiles.empty());
  });
}

TEST(SseTap, MidStreamErrorIsCountedAndHandedOn) {
  auto stats = std::make_shared<stats::SharedStats>();
  std::deque<upstream::Chunk> chunks;
  chunks.push_back(data("data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n"));
  upstream::Chunk err{upstream::Chunk::Kind::Error, {}, {}};
  err.error.message = "transfer closed";
  err.error.body = true;
  chunks.push_back(err);
  chunks.push_back(data("never relayed"));
  SseTapStream tap(std::make_unique<ScriptedTransfer>(std::move(chunks)), stats, "m", false,
                   std::nullopt);
  Relayed r = drain(tap);
  EXPECT_TRUE(r.error);
  ASSERT_EQ(r.chunks.size(), 1u);
  stats->read([&](const stats::Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 1u);
    EXPECT_EQ(s.remote_stream_input_tokens, 7u);  // usage read before the break stays counted
  });
}

TEST(SseLineReader, OverlongUnfinishedLineIsDropped) {
  SseLineReader reader;
  int usages = 0;
  auto count = [&](const SseLineReader::Usage&) { ++usages; };
  reader.feed(std::string(70000, 'x'), count);
  EXPECT_TRUE(reader.pending().empty());
  // The rest of the overlong line is skipped with it, then normal lines work again.
  reader.feed("tail\ndata: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n", count);
  EXPECT_EQ(usages, 1);

  reader.feed(std::string(kMaxSseLine, 'y'), count);
  EXPECT_EQ(reader.pending().size(), kMaxSseLine);  // exactly the limit is kept
  reader.feed("y", count);
  EXPECT_TRUE(reader.pending().empty());
}

// Whether a line is read must not depend on where the stream was cut: a line past the bound is
// skipped whole, the text at a cut inside it included, and the lines after it are read.
TEST(SseLineReader, OverlongLineIsSkippedWholeWhereverTheStreamIsCut) {
  const std::string usage = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}";
  const std::string long_usage = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":5}," +
                                 std::string("\"pad\":\"") + std::string(70000, 'x') + "\"}";
  const std::string long_comment = ": " + std::string(70000, 'x') + usage;
  for (const std::string& overlong : {long_usage, long_comment}) {
    const std::string stream = overlong + "\n" + usage + "\n";
    // Whole; in pieces of 1 KiB; cut where the usage text inside the long line begins.
    std::vector<std::vector<std::string>> cuts = {{stream}, {}, {}};
    for (std::size_t at = 0; at < stream.size(); at += 1024) {
      cuts[1].push_back(stream.substr(at, 1024));
    }
    const std::size_t inner = overlong.rfind("data:");
    cuts[2] = {stream.substr(0, inner), stream.substr(inner)};
    for (const auto& pieces : cuts) {
      SseLineReader reader;
      std::vector<std::uint64_t> found;
      for (const auto& p : pieces) {
        reader.feed(p, [&](const SseLineReader::Usage& u) { found.push_back(u.prompt_tokens); });
      }
      EXPECT_EQ(found, std::vector<std::uint64_t>{1}) << pieces.size() << " pieces";
    }
  }
}

}  // namespace
}  // namespace velmoran::proxy
