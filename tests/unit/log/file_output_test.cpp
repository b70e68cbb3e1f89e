#include "log/file_output.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "log/bounded_queue.hpp"
#include "temp_dir.hpp"

namespace velmoran::log {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::wait_for_content;

TEST(BoundedQueue, RefusesWhenFullAndKeepsTheRefusedValue) {
  BoundedQueue<std::string> q(3);
  for (const char* s : {"a", "b", "c"}) EXPECT_TRUE(q.try_push(std::string(s)));
  std::string refused = "d";
  EXPECT_FALSE(q.try_push(std::move(refused)));
  EXPECT_EQ(refused, "d");
  EXPECT_EQ(q.try_pop(), "a");
  EXPECT_TRUE(q.try_push(std::string("e")));  // the freed slot is reused across the wrap
  EXPECT_EQ(q.try_pop(), "b");
  EXPECT_EQ(q.try_pop(), "c");
  EXPECT_EQ(q.try_pop(), "e");
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(BoundedQueue, ConcurrentProducersLoseNothingTheyWereToldWasQueued) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  BoundedQueue<std::string> q(64);
  std::atomic<int> accepted{0};
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (q.try_push(std::to_string(p) + ":" + std::to_string(i))) ++accepted;
      }
      --producing;
    });
  }
  std::vector<int> last(kProducers, -1);
  int popped = 0;
  bool ordered = true;
  auto take = [&](const std::string& s) {
    const auto colon = s.find(':');
    const int p = std::stoi(s.substr(0, colon));
    const int i = std::stoi(s.substr(colon + 1));
    ordered = ordered && i > last[p];
    last[p] = i;
    ++popped;
  };
  while (producing.load() > 0) {
    if (auto s = q.try_pop()) take(*s);
  }
  while (auto s = q.try_pop()) take(*s);
  for (auto& t : producers) t.join();
  EXPECT_EQ(popped, accepted.load());
  EXPECT_TRUE(ordered) << "one producer's items came out of order";
}

class FileOutputTest : public ::testing::Test {
 protected:
  std::unique_ptr<RollingFile> open_file() {
    auto f = RollingFile::open((dir_.path() / "velmoran.log").string(), [this] { return now_; });
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }
  std::filesystem::path file(const char* date) const {
    return dir_.path() / (std::string("velmoran.log.") + date);
  }

  TempDir dir_;
  system_clock::time_point now_ = sys_days{year{2024} / March / 1} + hours{8};
};

TEST_F(FileOutputTest, DropsNewLinesWhenTheQueueIsFullWithoutWaiting) {
  FileOutput out(open_file(), 4);  // writer not started: nothing drains the queue
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(out.push("line " + std::to_string(i) + "\n"));
  EXPECT_FALSE(out.push("dropped 1\n"));
  EXPECT_FALSE(out.push("dropped 2\n"));
  EXPECT_EQ(out.dropped(), 2u);

  EXPECT_EQ(out.drain(), 4u);
  EXPECT_EQ(read_file(file("2024-03-01")), "line 0\nline 1\nline 2\nline 3\n");
  EXPECT_TRUE(out.push("room again\n"));
}

TEST_F(FileOutputTest, WriterThreadWritesLinesWhileRunning) {
  FileOutput out(open_file());
  out.start();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(out.push("line " + std::to_string(i) + "\n"));
  const std::string text = wait_for_content(file("2024-03-01"), "line 999\n");
  EXPECT_TRUE(text.starts_with("line 0\nline 1\n"));
  EXPECT_NE(text.find("line 999\n"), std::string::npos);
  EXPECT_EQ(out.dropped(), 0u);
}

TEST_F(FileOutputTest, StopWritesEverythingQueuedBeforeItReturns) {
  FileOutput out(open_file());
  out.start();
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(out.push(line));
    expected += line;
  }
  out.stop();
  EXPECT_EQ(read_file(file("2024-03-01")), expected);
  out.stop();  // a second stop is harmless
}

TEST_F(FileOutputTest, WriterWakesForLinesPushedAfterItWentIdle) {
  FileOutput out(open_file());
  out.start();
  ASSERT_TRUE(out.push("first\n"));
  ASSERT_NE(wait_for_content(file("2024-03-01"), "first\n").find("first\n"), std::string::npos);
  ASSERT_TRUE(out.push("second\n"));
  EXPECT_EQ(wait_for_content(file("2024-03-01"), "second\n"), "first\nsecond\n");
}

}  // namespace
}  // namespace velmoran::log
