// Upstream choice for one remote request: the client's profile chain first, then the model
// mapping, then the default upstream.
#include <algorithm>

#include "config/config.hpp"

namespace velmoran::config {
namespace {

bool serves(const UpstreamConfig& upstream, std::string_view model) {
  return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

UpstreamSelection select(const UpstreamConfig& upstream) {
  return {upstream.url, upstream.api_key, upstream.user_agent, upstream.api};
}

const UpstreamConfig* find_by_name(const std::vector<UpstreamConfig>& upstreams,
                                   std::string_view name) {
  for (const auto& upstream : upstreams) {
    if (upstream.name == name) return &upstream;
  }
  return nullptr;
}

}  // namespace

UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           const ApiKeyProfile* profile) const {
  const UpstreamSelection fallback{server.upstream_url, std::nullopt, std::nullopt,
                                   server.upstream_api};
  if (profile != nullptr) {
    std::vector<const UpstreamConfig*> chain;
    for (const auto& name : profile->chain) {
      if (const auto* upstream = find_by_name(upstreams, name)) chain.push_back(upstream);
    }
    // A profile whose chain names nothing real pins the client to the default upstream: the
    // model mapping must not route a profile's traffic to an upstream it was not given.
    if (chain.empty()) return fallback;
    for (const auto* upstream : chain) {
      if (serves(*upstream, model)) return select(*upstream);
    }
    return select(*chain.front());
  }

  for (const auto& upstream : upstreams) {
    if (serves(upstream, model)) return select(upstream);
  }
  return fallback;
}

}  // namespace velmoran::config
