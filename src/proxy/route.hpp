// Where a request's answer comes from, decided once by one pure function that the non-streaming
// and the streaming paths both follow, and the log line that says so.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "chat/types.hpp"
#include "config/config.hpp"
#include "routing/intent.hpp"

namespace velmoran::proxy {

// The local model. `kept`: the messages cut to its budget; nullopt when the client named the local
// model itself, which gets the conversation whole and never falls back.
struct LocalRoute {
  std::optional<std::vector<chat::ChatMessage>> kept;
};
// The remote side. `over_budget`: the classifier chose the local model but nothing beyond the
// instructions fit its budget.
struct RemoteRoute {
  config::UpstreamSelection selection;
  bool over_budget = false;
};
// The remote side as the client asked, bypassing the classifier (x-velmoran-bypass).
struct BypassRoute {
  config::UpstreamSelection selection;
};

struct RouteDecision {
  std::variant<LocalRoute, RemoteRoute, BypassRoute> route;
  routing::IntentClassification classification;
  std::size_t messages = 0;  // how many the client sent
};

// `classification` is the fast classifier's reading of what the user typed; `bypass` whether the
// client asked for it; `stream` whether the answer is streamed: a streamed request is routed like
// any other even when it asks for bypass.
RouteDecision decide_route(const config::Config& cfg, const chat::ChatCompletionRequest& req,
                           const routing::IntentClassification& classification,
                           const config::ApiKeyProfile* profile, bool bypass, bool stream);

// "Fast routing..." when the classifier chose the local model; nothing otherwise.
void log_route(const RouteDecision& decision, bool stream);

}  // namespace velmoran::proxy
