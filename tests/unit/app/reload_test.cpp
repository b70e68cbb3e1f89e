#include "app/reload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmoran::app {
namespace {

TEST(PlanReload, KeysReadAtStartUpKeepTheirRunningValuesAndAreNamed) {
  config::Config running;
  running.server.bind = "127.0.0.1:8080";
  running.logging.level = "info";

  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;     // the file's changes
    std::function<void(config::Config&)> applied;  // what takes effect, from the running record
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"Nothing changed", [](config::Config&) {}, [](config::Config&) {}, {}},
      {"Routing keys apply",
       [](config::Config& c) {
         c.server.shutdown_grace_secs = 5;
         c.server.max_body_bytes = 10;
         c.upstreams.push_back({"A", "http://a/v1", {}, {}, {"m"}});
       },
       [](config::Config& c) {
         c.server.shutdown_grace_secs = 5;
         c.server.max_body_bytes = 10;
         c.upstreams.push_back({"A", "http://a/v1", {}, {}, {"m"}});
       },
       {}},
      {"Bind is kept",
       [](config::Config& c) {
         c.server.bind = "127.0.0.1:9090";
         c.llm.model = "other";
       },
       [](config::Config& c) { c.llm.model = "other"; },
       {"server.bind cannot change while running: still listening on 127.0.0.1:8080 (the file "
        "says 127.0.0.1:9090)"}},
      {"Logging is kept",
       [](config::Config& c) {
         c.logging.level = "debug";
         c.logging.file = "velmoran.log";
       },
       [](config::Config&) {},
       {"logging.level is read at start-up only: the new value takes effect at the next start",
        "logging.file is read at start-up only: the new value takes effect at the next start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config loaded = running;
    c.edit(loaded);
    config::Config expected = running;
    c.applied(expected);
    const ReloadPlan plan = plan_reload(running, loaded);
    EXPECT_EQ(plan.config, expected);
    EXPECT_EQ(plan.kept, c.kept);
  }
}

}  // namespace
}  // namespace velmoran::app
