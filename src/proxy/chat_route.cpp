#include "proxy/chat_route.hpp"

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "proxy/completions.hpp"
#include "proxy/request_auth.hpp"
#include "proxy/route.hpp"
#include "proxy/streaming.hpp"
#include "routing/intent.hpp"
#include "util/ascii.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;

namespace {

asio::awaitable<HandlerResult> chat_completions(const AppState& state,
                                                const front::Request& request,
                                                chat::ChatCompletionRequest req) {
  // A departed client cancels this coroutine; the paths check for that themselves instead of
  // having every later co_await throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& cfg = state.config;
  RequestContext ctx;
  ctx.caller = Caller::from(request.headers, cfg.api_key_profiles);
  if (!cfg.api_key_profiles.empty() && ctx.caller.profile == nullptr) {
    co_return unexpected(Error::unauthorized("Invalid or missing API key"));
  }
  state.requests_processed->fetch_add(1, std::memory_order_relaxed);
  ctx.profile = ctx.caller.profile_name();
  ctx.model = req.model;
  ctx.bypass = bypass_requested(request.headers);
  ctx.stream = req.stream.value_or(false);
  log::server().info("Chat completion request: model={}, messages={}, stream={}, bypass={}",
                     req.model, req.messages.size(), ctx.stream, ctx.bypass);

  auto decision = decide_route(cfg, req, routing::FastClassifier::classify_fast(req.messages),
                               ctx.caller.profile, ctx.bypass, ctx.stream);
  log_route(decision, ctx.stream);
  if (ctx.stream) co_return co_await serve_stream(state, ctx, std::move(req), std::move(decision));
  co_return co_await serve_once(state, ctx, std::move(req), std::move(decision));
}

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
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    co_return front::Response::text(415, "Expected request with `Content-Type: application/json`");
  }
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
  auto result = co_await chat_completions(state, request, std::move(decoded).value());
  if (!result) co_return error_response(result.error());
  co_return std::move(result).value();
}

}  // namespace velmoran::proxy
