/*
 * Records events in a Metrics object and checks the exposition text it renders. labels_for turns a
 * config into a label set, whose index gives the number that request and tokens take for a model;
 * render then writes out what was recorded. The assertions parse that text through value_of and
 * lines_of, so they rest on the visible series and not on internal state. Together the tests
 * require a bounded set of model labels that stays stable across config reloads.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran::metrics {
namespace {

// Knows two models from two places: local-model from the llm section and big-model from an
// upstream. The tests use names outside this pair to reach the "other" label.
config::Config two_models() {
  config::Config cfg;
  cfg.llm.model = "local-model";
  config::UpstreamConfig up;
  up.name = "remote";
  up.models = {"big-model"};
  cfg.upstreams.push_back(up);
  return cfg;
}

// The value of the exposition line that starts with `series` ("name{labels}"), or -1.
double value_of(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line, so the series has to follow an earlier
  // line. The trailing space stops a match on a longer series name.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space; stod then reads the number and stops at the
  // line's end.
  return std::stod(text.substr(at + series.size() + 2));
}

// Counts by prefix, so a caller includes the opening brace in the name to leave out metrics whose
// names merely begin the same way.
std::size_t lines_of(const std::string& text, const std::string& name) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\n" + name); at != std::string::npos;
       at = text.find("\n" + name, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Metrics, CountsByRouteApiModelAndOutcome) {
  Metrics m;
  const auto labels = m.labels_for(two_models());
  const auto big = labels.index("big-model");
  m.request(Route::Remote, config::Api::Chat, big, Outcome::S2xx);
  m.request(Route::Remote, config::Api::Chat, big, Outcome::S2xx);
  m.request(Route::Local, config::Api::Messages, labels.index("local-model"), Outcome::Broken);
  m.request(Route::Fallback, config::Api::Responses, labels.index("no-such"), Outcome::S5xx);
  m.tokens(Route::Remote, big, 10, 4);
  m.fallback(FallbackCause::ContextOverflow);
  const std::string text = m.render();
  struct Case {
    const char* series;
    double want;
  };
  // value_of gives -1 for a missing series, so a wanted 0 proves that the series is rendered
  // before its first event. The unconfigured no-such model is expected under "other".
  const Case cases[] = {
      {R"(velmoran_requests_total{route="remote",api="chat",model="big-model",outcome="2xx"})", 2},
      {R"(velmoran_requests_total{route="local",api="messages",model="local-model",outcome="broken"})",
       1},
      {R"(velmoran_requests_total{route="fallback",api="responses",model="other",outcome="5xx"})",
       1},
      {R"(velmoran_prompt_tokens_total{route="remote",model="big-model"})", 10},
      {R"(velmoran_completion_tokens_total{route="remote",model="big-model"})", 4},
      {R"(velmoran_fallbacks_total{cause="context_overflow"})", 1},
      {R"(velmoran_fallbacks_total{cause="local_unreachable"})", 0},
      {R"(velmoran_streams_open)", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_of(text, c.series), c.want) << c.series << "\n" << text;
  EXPECT_NE(text.find("# TYPE velmoran_requests_total counter"), std::string::npos);
}

TEST(Metrics, ClientsCannotGrowTheSeries) {
  Metrics m;
  const auto labels = m.labels_for(two_models());
  // Clients choose the model name, so a series for each name would let the output grow with their
  // requests. A thousand different names must end as one line with the value 1000.
  for (int i = 0; i < 1000; ++i) {
    m.request(Route::Remote, config::Api::Chat, labels.index("random-" + std::to_string(i)),
              Outcome::S2xx);
  }
  const std::string text = m.render();
  EXPECT_EQ(lines_of(text, "velmoran_requests_total{"), 1u) << text;
  EXPECT_EQ(
      value_of(text,
               R"(velmoran_requests_total{route="remote",api="chat",model="other",outcome="2xx"})"),
      1000);
}

TEST(Metrics, ALabelKeepsItsSeriesAcrossReloads) {
  Metrics m;
  const auto before = m.labels_for(two_models());
  m.request(Route::Remote, config::Api::Chat, before.index("big-model"), Outcome::S2xx);
  auto cfg = two_models();
  // Putting new-model first moves big-model from position 0 to 1 in the list. Its index must not
  // follow, or the request counted before the reload and the one after would land in different
  // series instead of adding up to 2.
  cfg.upstreams[0].models = {"new-model", "big-model"};
  const auto after = m.labels_for(cfg);
  EXPECT_EQ(after.index("big-model"), before.index("big-model"));
  m.request(Route::Remote, config::Api::Chat, after.index("big-model"), Outcome::S2xx);
  m.request(Route::Remote, config::Api::Chat, after.index("new-model"), Outcome::S2xx);
  const std::string text = m.render();
  EXPECT_EQ(
      value_of(
          text,
          R"(velmoran_requests_total{route="remote",api="chat",model="big-model",outcome="2xx"})"),
      2);
  EXPECT_EQ(
      value_of(
          text,
          R"(velmoran_requests_total{route="remote",api="chat",model="new-model",outcome="2xx"})"),
      1);
}

TEST(Metrics, HistogramsAreCumulativeWithSumAndCount) {
  Metrics m;
  // The samples are 0.003 s, 0.3 s and 500 s. Buckets are cumulative, so le="0.005" holds 1 and
  // le="0.5" holds 2; le="120" stays at 2 because 500 s lies beyond it, and only +Inf reaches the
  // full count of 3.
  m.observe(Timing::Head, Route::Remote, std::chrono::milliseconds(3));
  m.observe(Timing::Head, Route::Remote, std::chrono::milliseconds(300));
  m.observe(Timing::Head, Route::Remote, std::chrono::seconds(500));
  // 2000 bytes lie above the 1024 bound and below the 4096 one, so the first bucket stays at 0 and
  // the second shows 1.
  m.body_bytes(config::Api::Messages, 2000);
  const std::string text = m.render();
  const std::string h = "velmoran_upstream_head_seconds";
  EXPECT_EQ(value_of(text, h + R"(_bucket{route="remote",le="0.005"})"), 1) << text;
  EXPECT_EQ(value_of(text, h + R"(_bucket{route="remote",le="0.5"})"), 2);
  EXPECT_EQ(value_of(text, h + R"(_bucket{route="remote",le="120"})"), 2);
  EXPECT_EQ(value_of(text, h + R"(_bucket{route="remote",le="+Inf"})"), 3);
  EXPECT_EQ(value_of(text, h + R"(_count{route="remote"})"), 3);
  // The sum is 0.003 + 0.3 + 500; the tolerance absorbs binary rounding.
  EXPECT_NEAR(value_of(text, h + R"(_sum{route="remote"})"), 500.303, 1e-6);
  EXPECT_EQ(value_of(text, R"(velmoran_request_body_bytes_bucket{api="messages",le="4096"})"), 1);
  EXPECT_EQ(value_of(text, R"(velmoran_request_body_bytes_bucket{api="messages",le="1024"})"), 0);
}

}  // namespace
}  // namespace velmoran::metrics
