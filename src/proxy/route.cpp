/*
 * Picks one route per request by checks in a fixed order, the first match winning: bypass, the
 * local model named outright, a fast-local classification whose messages fit the budget, then
 * remote. The decision carries the classification and the original message count along, so that
 * log_route can print them without seeing the request.
 */
#include "proxy/route.hpp"

#include "log/log.hpp"
#include "routing/budget.hpp"

namespace velmoran::proxy {

RouteDecision decide_route(const config::Config& cfg, const chat::ChatCompletionRequest& req,
                           const routing::IntentClassification& classification,
                           const config::ApiKeyProfile* profile, bool bypass, bool stream) {
  RouteDecision d{RemoteRoute{}, classification, req.messages.size()};
  // Tested before the model name, so a non-streamed bypass request goes to the resolved upstream
  // even when it names the local model. A streamed one falls through to the checks below.
  if (bypass && !stream) {
    d.route = BypassRoute{cfg.resolve_upstream(req.model, profile)};
    return d;
  }
  if (req.model == cfg.llm.model) {
    d.route = LocalRoute{std::nullopt};
    return d;
  }
  bool over_budget = false;
  if (routing::is_fast_local(classification, cfg.routing)) {
    auto kept = routing::truncate_for_local(
        req.messages, routing::local_budget(cfg.llm.max_context), chat::encoded_tools_size(req));
    // An empty result means the cut left nothing worth sending, so the request goes remote with
    // over_budget set, which is what makes log_route report the fallback.
    if (!kept.empty()) {
      d.route = LocalRoute{std::move(kept)};
      return d;
    }
    over_budget = true;
  }
  d.route = RemoteRoute{cfg.resolve_upstream(req.model, profile), over_budget};
  return d;
}

void log_route(const RouteDecision& d, bool stream) {
  const auto intent = routing::intent_name(d.classification.intent);
  const float conf = d.classification.confidence;
  // A local route without `kept` was the client's own choice, not the classifier's, so it logs
  // nothing, as do bypass and plain remote routes.
  if (const auto* local = std::get_if<LocalRoute>(&d.route); local && local->kept) {
    if (stream) {
      log::server().info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent,
                         conf, local->kept->size(), d.messages);
    } else {
      log::server().info(
          "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}", intent,
          conf, local->kept->size(), d.messages);
    }
  } else if (const auto* remote = std::get_if<RemoteRoute>(&d.route);
             remote && remote->over_budget) {
    if (stream) {
      log::server().info(
          "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling "
          "back to remote",
          intent, conf, d.messages);
    } else {
      log::server().info(
          "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local "
          "budget, falling back",
          intent, conf, d.messages);
    }
  }
}

}  // namespace velmoran::proxy
