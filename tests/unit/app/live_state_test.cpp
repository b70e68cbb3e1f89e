#include "app/live_state.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "front/test_support.hpp"

namespace velmoran::app {
namespace {

std::shared_ptr<const proxy::AppState> state_for_model(const std::string& model) {
  auto cfg = front::test::test_config();
  cfg.llm.model = model;
  auto server = Server::create(cfg);
  EXPECT_TRUE(server);
  return std::make_shared<const proxy::AppState>(server->state());
}

TEST(LiveState, AThreadThatReadTheOldStateSeesTheNewOneFromItsNextRead) {
  LiveState live(state_for_model("first"));
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::string before, after;
  std::thread worker([&] {
    std::unique_lock lock(mu);
    before = live.current()->config.llm.model;
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    after = live.current()->config.llm.model;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    live.replace(state_for_model("second"));
    step = 2;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(before, "first");
  EXPECT_EQ(after, "second");
  EXPECT_EQ(live.current()->config.llm.model, "second");
}

TEST(LiveState, ARequestKeepsTheStateItStartedWith) {
  LiveState live(state_for_model("first"));
  std::shared_ptr<const proxy::AppState> in_flight = live.current();
  std::weak_ptr<const proxy::AppState> watch = in_flight;
  live.replace(state_for_model("second"));
  EXPECT_EQ(live.current()->config.llm.model, "second");
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(in_flight->config.llm.model, "first");
  in_flight.reset();
  EXPECT_TRUE(watch.expired()) << "the old state goes with its last request";
}

TEST(LiveState, TwoHoldersOnOneThreadDoNotMix) {
  LiveState a(state_for_model("a"));
  LiveState b(state_for_model("b"));
  EXPECT_EQ(a.current()->config.llm.model, "a");
  EXPECT_EQ(b.current()->config.llm.model, "b");
  EXPECT_EQ(a.current()->config.llm.model, "a");
}

}  // namespace
}  // namespace velmoran::app
