#include "app/routes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "front/test_support.hpp"

namespace velmoran::app {
namespace {

class EmptySource : public front::BodySource {
 public:
  boost::asio::awaitable<front::BodyChunk> next() override { co_return front::BodyChunk{}; }
};

TEST(HoldState, AStreamedAnswerKeepsItsStateUntilTheBodyIsGone) {
  auto server = Server::create(front::test::test_config());
  ASSERT_TRUE(server);
  auto state = std::make_shared<const proxy::AppState>(server->state());
  const std::weak_ptr<const proxy::AppState> watch = state;

  front::Response streamed;
  streamed.stream = std::make_unique<EmptySource>();
  front::Response held = hold_state(std::move(streamed), state);
  front::Response whole = hold_state(front::Response::text(200, "ok"), state);
  state.reset();  // the handler is done; a reload may have replaced the state
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(whole.body, "ok");
  held.stream.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmoran::app
