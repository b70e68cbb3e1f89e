#include "proxy/route.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::proxy {
namespace {

chat::ChatMessage message(chat::MessageRole role, std::string text) {
  chat::ChatMessage m;
  m.role = role;
  m.content.value = std::move(text);
  return m;
}

chat::ChatCompletionRequest request(std::string model, std::vector<chat::ChatMessage> messages) {
  chat::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

config::Config routing_config() {
  config::Config cfg;
  cfg.server.upstream_url = "http://default/v1";
  cfg.llm.model = "local-model";
  cfg.llm.max_context = 1000;  // a budget of 1,500 characters
  cfg.upstreams.push_back({"other", "http://other/v1", "k", {}, {"big-model"}});
  return cfg;
}

TEST(DecideRoute, OneDecisionForEveryPath) {
  using chat::MessageRole;
  const auto cfg = routing_config();
  const std::string huge(5000, 'x');
  enum class Want { Local, LocalWhole, Remote, RemoteOverBudget, Bypass };
  struct Case {
    const char* name;
    chat::ChatCompletionRequest req;
    bool bypass;
    bool stream;
    Want want;
    std::size_t kept = 0;
  };
  const Case cases[] = {
      {"a shell question goes local, cut to the budget",
       request("big-model",
               {message(MessageRole::User, huge), message(MessageRole::User, "run ls ")}),
       false, false, Want::Local, 1},
      {"a design question goes remote",
       request("big-model", {message(MessageRole::User, "design a plugin system")}), false, false,
       Want::Remote},
      {"naming the local model sends the whole conversation there",
       request("local-model", {message(MessageRole::User, huge)}), false, true, Want::LocalWhole},
      {"nothing but the instructions fits: remote, said as over budget",
       request("big-model", {message(MessageRole::System, "be brief"),
                             message(MessageRole::User, huge + " run ls ")}),
       false, false, Want::RemoteOverBudget},
      {"bypass skips the classifier", request("big-model", {message(MessageRole::User, "run ls ")}),
       true, false, Want::Bypass},
      {"a streamed request is routed even when it asks for bypass",
       request("big-model", {message(MessageRole::User, "run ls ")}), true, true, Want::Local, 1},
  };
  for (const auto& c : cases) {
    const auto classification = routing::FastClassifier::classify_fast(c.req.messages);
    const auto d = decide_route(cfg, c.req, classification, nullptr, c.bypass, c.stream);
    EXPECT_EQ(d.messages, c.req.messages.size()) << c.name;
    switch (c.want) {
      case Want::Local:
        ASSERT_TRUE(std::holds_alternative<LocalRoute>(d.route)) << c.name;
        ASSERT_TRUE(std::get<LocalRoute>(d.route).kept.has_value()) << c.name;
        EXPECT_EQ(std::get<LocalRoute>(d.route).kept->size(), c.kept) << c.name;
        break;
      case Want::LocalWhole:
        ASSERT_TRUE(std::holds_alternative<LocalRoute>(d.route)) << c.name;
        EXPECT_FALSE(std::get<LocalRoute>(d.route).kept.has_value()) << c.name;
        break;
      case Want::Remote:
      case Want::RemoteOverBudget: {
        ASSERT_TRUE(std::holds_alternative<RemoteRoute>(d.route)) << c.name;
        const auto& remote = std::get<RemoteRoute>(d.route);
        EXPECT_EQ(remote.over_budget, c.want == Want::RemoteOverBudget) << c.name;
        EXPECT_EQ(remote.selection.url, "http://other/v1") << c.name;
        break;
      }
      case Want::Bypass:
        ASSERT_TRUE(std::holds_alternative<BypassRoute>(d.route)) << c.name;
        EXPECT_EQ(std::get<BypassRoute>(d.route).selection.url, "http://other/v1") << c.name;
        break;
    }
  }
}

TEST(DecideRoute, TheProfileChoosesTheUpstream) {
  auto cfg = routing_config();
  cfg.upstreams.push_back({"team", "http://team/v1", {}, {}, {}});
  const config::ApiKeyProfile profile{"t", "key", {"team"}};
  const auto req = request("big-model", {message(chat::MessageRole::User, "design it")});
  const auto d = decide_route(cfg, req, routing::FastClassifier::classify_fast(req.messages),
                              &profile, false, false);
  ASSERT_TRUE(std::holds_alternative<RemoteRoute>(d.route));
  EXPECT_EQ(std::get<RemoteRoute>(d.route).selection.url, "http://team/v1");
}

}  // namespace
}  // namespace velmoran::proxy
