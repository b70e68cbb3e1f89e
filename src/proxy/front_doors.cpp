#include "proxy/front_doors.hpp"

#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>

#include "api/messages/messages.hpp"
#include "api/responses/responses.hpp"
#include "log/log.hpp"
#include "proxy/completions.hpp"
#include "proxy/request_auth.hpp"
#include "proxy/route.hpp"
#include "proxy/streaming.hpp"
#include "routing/intent.hpp"
#include "util/ascii.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;
namespace messages = api::messages;
namespace responses = api::responses;

namespace {

// The core every door shares. `exchange`: the door's API; `typed`: the text the classifier reads,
// when the door knows better than the last user message; `door` starts the request log line
// ("Chat completion request: ..."). Errors come back in the door's API.
asio::awaitable<HandlerResult> route_and_serve(const AppState& state, const front::Request& request,
                                               RequestContext& ctx,
                                               std::optional<std::string> typed,
                                               std::string_view door,
                                               chat::ChatCompletionRequest req) {
  // A departed client cancels this coroutine; the paths check for that themselves instead of
  // having every later co_await throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& cfg = state.config;
  ctx.caller = Caller::from(request.headers, cfg.api_key_profiles);
  if (!cfg.api_key_profiles.empty() && ctx.caller.profile == nullptr) {
    co_return unexpected(Error::unauthorized("Invalid or missing API key"));
  }
  state.requests_processed->fetch_add(1, std::memory_order_relaxed);
  ctx.profile = ctx.caller.profile_name();
  ctx.model = req.model;
  ctx.model_label = state.model_labels.index(req.model);
  ctx.counted = true;
  state.metrics->body_bytes(ctx.exchange.api(), request.body.size());
  ctx.bypass = bypass_requested(request.headers);
  ctx.stream = req.stream.value_or(false);
  log::server().info("{} request: model={}, messages={}, stream={}, bypass={}", door, req.model,
                     req.messages.size(), ctx.stream, ctx.bypass);

  routing::IntentClassification classification;
  if (typed) {
    std::vector<chat::ChatMessage> last(1);
    last[0].content.value = std::move(*typed);
    classification = routing::FastClassifier::classify_fast(last);
  } else {
    classification = routing::FastClassifier::classify_fast(req.messages);
  }
  auto decision =
      decide_route(cfg, req, classification, ctx.caller.profile, ctx.bypass, ctx.stream);
  log_route(decision, ctx.stream);
  if (ctx.stream) co_return co_await serve_stream(state, ctx, std::move(req), std::move(decision));
  co_return co_await serve_once(state, ctx, std::move(req), std::move(decision));
}

asio::awaitable<front::Response> serve(const AppState& state, const front::Request& request,
                                       Exchange exchange, std::optional<std::string> typed,
                                       std::string_view door, chat::ChatCompletionRequest req) {
  RequestContext ctx;
  ctx.exchange = std::move(exchange);
  auto result =
      co_await route_and_serve(state, request, ctx, std::move(typed), door, std::move(req));
  front::Response response =
      result ? std::move(result).value() : ctx.exchange.error(result.error());
  // A streamed answer is counted when its stream ends.
  if (ctx.counted && !response.stream) {
    const bool left = co_await client_left();
    state.metrics->request(
        ctx.route, ctx.exchange.api(), ctx.model_label,
        left ? metrics::Outcome::ClientGone : metrics::outcome_of_status(response.status));
  }
  co_return response;
}

bool has_json_body(const front::Request& request) {
  const std::string* content_type = request.header("content-type");
  return content_type != nullptr && is_json_content_type(*content_type);
}

constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";

}  // namespace

front::Response error_response(const Error& e) {
  return front::Response::json(e.status(), e.body());
}

bool is_json_content_type(std::string_view value) {
  std::string_view mime = trim_ascii(value.substr(0, value.find(';')));
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!iequals_ascii(type, "application") || subtype.empty()) return false;
  if (iequals_ascii(subtype, "json")) return true;
  return subtype.size() > 5 && iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

asio::awaitable<front::Response> chat_route(const AppState& state, const front::Request& request) {
  if (!has_json_body(request)) co_return front::Response::text(415, std::string(kNotJson));
  auto decoded = chat::decode_request(request.body);
  if (!decoded) {
    const auto& err = decoded.error();
    if (err.kind == chat::DecodeError::Kind::Syntax) {
      co_return front::Response::text(400,
                                      "Failed to parse the request body as JSON: " + err.message);
    }
    co_return front::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + err.message);
  }
  co_return co_await serve(state, request, Exchange::chat(), std::nullopt, "Chat completion",
                           std::move(decoded).value());
}

asio::awaitable<front::Response> messages_route(const AppState& state,
                                                const front::Request& request) {
  auto exchange = Exchange::messages(request.body);
  if (!has_json_body(request)) co_return exchange.error(415, kNotJson);
  auto translated = messages::to_chat(request.body);
  if (!translated) {
    co_return exchange.error(translated.error().status, translated.error().message);
  }
  if (translated->dropped_tools != 0) {
    log::server().debug("Messages request: {} server tools left out for a chat model",
                        translated->dropped_tools);
  }
  auto typed = messages::classifier_text(translated->request);
  co_return co_await serve(state, request, std::move(exchange), std::move(typed), "Messages",
                           std::move(translated->request));
}

front::Response count_tokens_route(const AppState& state, const front::Request& request) {
  const Exchange exchange = Exchange::messages(request.body);
  if (!has_json_body(request)) return exchange.error(415, kNotJson);
  const auto& profiles = state.config.api_key_profiles;
  if (!profiles.empty() && Caller::from(request.headers, profiles).profile == nullptr) {
    return exchange.error(Error::unauthorized("Invalid or missing API key"));
  }
  auto counted = messages::count_tokens(request.body);
  if (!counted) return exchange.error(counted.error().status, counted.error().message);
  return front::Response::json(200, std::move(counted).value());
}

asio::awaitable<front::Response> responses_route(const AppState& state,
                                                 const front::Request& request) {
  if (!has_json_body(request)) {
    co_return front::Response::json(415, responses::error_body(415, kNotJson));
  }
  auto translated = responses::to_chat(request.body);
  if (!translated) {
    co_return front::Response::json(translated.error().status,
                                    responses::error_body(translated.error()));
  }
  auto& context = translated->context;
  if (!context.left_out.empty()) {
    log::server().debug("Responses request: without a chat equivalent, left out of chat: {}",
                        fmt::join(context.left_out, ", "));
  }
  co_return co_await serve(state, request, Exchange::responses(request.body, std::move(context)),
                           std::nullopt, "Responses", std::move(translated->request));
}

}  // namespace velmoran::proxy
