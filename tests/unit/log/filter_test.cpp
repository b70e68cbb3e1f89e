#include <gtest/gtest.h>

#include "log/log.hpp"

namespace velmoran::log {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;
using Targets = std::vector<std::pair<std::string, level_enum>>;

struct ValidCase {
  const char* text;
  level_enum default_level;
  Targets targets;
};

TEST(FilterParse, AcceptsDirectiveLists) {
  const ValidCase cases[] = {
      {"info", lv::info, {}},
      {"trace", lv::trace, {}},
      {"debug", lv::debug, {}},
      {"warn", lv::warn, {}},
      {"error", lv::err, {}},
      {"off", lv::off, {}},
      {"DEBUG", lv::debug, {}},
      {"info,velmoran::server=debug", lv::info, {{"velmoran::server", lv::debug}}},
      {"  warn , velmoran=trace ,", lv::warn, {{"velmoran", lv::trace}}},
      {"velmoran::config=off", lv::info, {{"velmoran::config", lv::off}}},
      {",,", lv::info, {}},
      {"", lv::info, {}},
      {"error,debug", lv::debug, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->default_level, c.default_level);
    EXPECT_EQ(f->targets, c.targets);
  }
}

TEST(FilterParse, RejectsTheWholeTextWhenAnyItemIsMalformed) {
  for (const char* text :
       {"velmoran::server=", "=debug", "bogus", "a=b=c", "verbose", "info,velmoran::server=loud",
        "info,bogus", "velmoran server=debug", "warning", "1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

TEST(FilterLevelFor, MostSpecificTargetPrefixOnPathBoundaryWins) {
  const Filter f = *Filter::parse(
      "warn,velmoran=info,velmoran::server=debug,velmoran::server::http=trace,velmor=error");
  const std::pair<const char*, level_enum> cases[] = {
      {"velmoran", lv::info},
      {"velmoran::config", lv::info},
      {"velmoran::server", lv::debug},
      {"velmoran::server::http", lv::trace},
      {"velmoran::serverx", lv::info},  // not a "::" boundary
      {"velmoran_other", lv::warn},     // "velmoran" is only a textual prefix
      {"velmor", lv::err},
      {"hyper", lv::warn},
      {"", lv::warn},
  };
  for (const auto& [target, level] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(f.level_for(target), level);
  }
}

TEST(FilterLevelFor, LaterDirectiveForTheSameTargetWins) {
  const Filter f = *Filter::parse("velmoran=debug,velmoran=error");
  EXPECT_EQ(f.level_for("velmoran::server"), lv::err);
}

}  // namespace
}  // namespace velmoran::log
