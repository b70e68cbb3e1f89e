// What a reload of the configuration file changes. Keys read once at start-up keep their
// running values, each named in a warning; everything else takes the file's value.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace velmoran::app {

struct ReloadPlan {
  config::Config config;          // the configuration to apply
  std::vector<std::string> kept;  // one line per key whose new value is ignored
};

ReloadPlan plan_reload(const config::Config& running, config::Config loaded);

}  // namespace velmoran::app
