// Placeholder until the logging set-up lands: loggers that discard everything.
#include "log/log.hpp"

#include <spdlog/sinks/null_sink.h>

#include <memory>

namespace velmoran::log {
namespace {
spdlog::logger& make(const char* name) {
  static auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  auto* l = new spdlog::logger(name, sink);
  return *l;
}
}  // namespace
spdlog::logger& app() {
  static spdlog::logger& l = make("velmoran");
  return l;
}
spdlog::logger& config() {
  static spdlog::logger& l = make("velmoran::config");
  return l;
}
spdlog::logger& server() {
  static spdlog::logger& l = make("velmoran::server");
  return l;
}
std::optional<Filter> Filter::parse(std::string_view) { return Filter{}; }
spdlog::level::level_enum Filter::level_for(std::string_view) const { return default_level; }
Result<bool, std::string> install(const Options&) { return true; }
}  // namespace velmoran::log
