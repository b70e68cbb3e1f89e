#include "app/reload.hpp"

#include <fmt/format.h>

namespace velmoran::app {
namespace {

// The log filter and file are set up once, before serving; -l may override the level anyway.
template <class T>
void keep(T& loaded, const T& running, std::string_view key, std::vector<std::string>& kept) {
  if (loaded == running) return;
  kept.push_back(
      fmt::format("{} is read at start-up only: the new value takes effect at the "
                  "next start",
                  key));
  loaded = running;
}

}  // namespace

ReloadPlan plan_reload(const config::Config& running, config::Config loaded) {
  ReloadPlan plan;
  if (loaded.server.bind != running.server.bind) {
    // The listening socket stays: moving it would drop the clients that know the old address.
    plan.kept.push_back(fmt::format(
        "server.bind cannot change while running: still listening on {} (the file says {})",
        running.server.bind, loaded.server.bind));
    loaded.server.bind = running.server.bind;
  }
  keep(loaded.logging.level, running.logging.level, "logging.level", plan.kept);
  keep(loaded.logging.file, running.logging.file, "logging.file", plan.kept);
  plan.config = std::move(loaded);
  return plan;
}

}  // namespace velmoran::app
