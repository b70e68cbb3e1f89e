#include "proxy/completions.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "log/log.hpp"
#include "proxy/outbound.hpp"
#include "routing/budget.hpp"
#include "util/ascii.hpp"
#include "util/redact_url.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The answer as the client's API gives it, with the rate-limit headers and optionally the request
// id.
front::Response relay(const RequestContext& ctx, config::Api target,
                      const upstream::ResponseHead& head, std::string body, bool with_request_id) {
  front::Response r = ctx.exchange.answer(target, head.status, std::move(body));
  forward_rate_limit_headers(head.headers, r.headers);
  if (with_request_id) {
    for (const auto& [name, value] : head.headers) {
      if (name == "x-request-id") {
        // A bare CR or another control in an upstream value, relayed, would break the head.
        if (is_field_value(value)) r.headers.emplace_back("x-velmoran-request-id", value);
        break;
      }
    }
  }
  return r;
}

struct Totals {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};
Totals totals_of(const TokenUsage& u) {
  return {u.prompt_tokens.value_or(0), u.completion_tokens.value_or(0)};
}

// OverflowFallback is Remote after the local model found the conversation too long.
enum class Call { Remote, Bypass, OverflowFallback };

asio::awaitable<HandlerResult> upstream_call(const AppState& state, RequestContext& ctx,
                                             const chat::ChatCompletionRequest& req,
                                             const config::UpstreamSelection& selection,
                                             Call kind) {
  const std::string& model_name = ctx.model;
  const bool remote = kind != Call::Bypass;
  if (kind == Call::Bypass) ctx.route = metrics::Route::Bypass;
  if (kind == Call::OverflowFallback) ctx.route = metrics::Route::Fallback;
  const auto start = Clock::now();

  auto call = build_upstream_call(selection, ctx.caller, ctx.exchange.encode(selection.api, req));
  if (kind == Call::OverflowFallback) {
    log::server().error("Fallback request: url={} model={} auth_source={}",
                        redact_url(call.request.url), req.model,
                        auth_source_label(call.auth_source));
  }
  auto sent = co_await state.client->post(std::move(call.request));
  if (!sent) {
    const auto& e = sent.error();
    const bool left = co_await client_left();
    if (remote && !left) {
      log::server().error(
          "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
          "timeout={}): {}",
          model_name, elapsed_secs(start), body_bytes(req), e.connect, e.timeout,
          upstream::error_chain(e));
    }
    co_return unexpected(Error::upstream("Failed to call upstream: " + e.message));
  }
  auto& meter = *state.metrics;
  meter.observe(metrics::Timing::Head, ctx.route, Clock::now() - start);
  auto transfer = std::move(sent).value();
  // The transfer, and with it the connection's return to the pool, ends with this call; nothing
  // below waits.
  const upstream::ResponseHead& head = transfer->head();
  auto body = co_await transfer->read_all();
  if (!body) {
    co_return unexpected(
        Error::upstream("Failed to read upstream response: " + body.error().message));
  }
  meter.observe(metrics::Timing::Call, ctx.route, Clock::now() - start);

  const auto usage = Exchange::usage(selection.api, body.value());
  if (remote) {
    if (usage) {
      const Totals t = totals_of(*usage);
      state.stats->write([&](stats::Stats& s) {
        s.record_remote(model_name, ctx.profile, t.prompt, t.completion);
      });
      meter.tokens(ctx.route, ctx.model_label, t.prompt, t.completion);
    }
    // Its arguments cost a clock read and a formatted status: only when the line is written.
    if (log::server().should_log(spdlog::level::info)) {
      log::server().info("Non-stream complete (model={} elapsed={:.1f}s status={})", model_name,
                         elapsed_secs(start), status_text(head));
    }
    front::Response r = relay(ctx, selection.api, head, std::move(body).value(), true);
    state.stats->write([&](stats::Stats& s) { s.record_rate_limits(model_name, head.headers); });
    co_return r;
  }

  const Totals t = usage ? totals_of(*usage) : Totals{};
  meter.tokens(ctx.route, ctx.model_label, t.prompt, t.completion);
  state.stats->write([&](stats::Stats& s) {
    s.record_bypass(model_name, ctx.profile, t.prompt, t.completion);
    s.record_rate_limits(model_name, head.headers);
  });
  co_return relay(ctx, selection.api, head, std::move(body).value(), false);
}

asio::awaitable<HandlerResult> local_call(const AppState& state, RequestContext& ctx,
                                          const chat::ChatCompletionRequest& req) {
  const std::string& model_name = req.model;  // the local model's name
  ctx.route = metrics::Route::Local;
  auto& meter = *state.metrics;
  const auto start = Clock::now();
  upstream::OutboundRequest out;
  out.url = state.config.llm.endpoint;
  out.body = chat::encode_request(req);
  auto sent = co_await state.client->post(std::move(out));
  if (!sent) {
    const auto& e = sent.error();
    const bool left = co_await client_left();
    if (!left) {
      log::server().error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                          model_name, elapsed_secs(start), e.connect, e.timeout,
                          upstream::error_chain(e));
    }
    co_return unexpected(Error::upstream("Failed to call local LLM: " + e.message));
  }
  meter.observe(metrics::Timing::Head, ctx.route, Clock::now() - start);
  auto transfer = std::move(sent).value();
  const unsigned status = transfer->head().status;
  auto body = co_await transfer->read_all();
  transfer.reset();
  if (!body) {
    co_return unexpected(
        Error::upstream("Failed to read local LLM response: " + body.error().message));
  }
  meter.observe(metrics::Timing::Call, ctx.route, Clock::now() - start);
  if (const auto usage = Exchange::usage(config::Api::Chat, body.value())) {
    const Totals t = totals_of(*usage);
    state.stats->write(
        [&](stats::Stats& s) { s.record_llm(model_name, ctx.profile, t.prompt, t.completion); });
    meter.tokens(ctx.route, state.model_labels.index(model_name), t.prompt, t.completion);
  }
  log::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model_name,
                     elapsed_secs(start));
  co_return front::Response::json(status, std::move(body).value());
}

}  // namespace

asio::awaitable<HandlerResult> serve_once(const AppState& state, RequestContext& ctx,
                                          chat::ChatCompletionRequest req, RouteDecision decision) {
  if (const auto* bypass = std::get_if<BypassRoute>(&decision.route)) {
    co_return co_await upstream_call(state, ctx, req, bypass->selection, Call::Bypass);
  }
  if (const auto* remote = std::get_if<RemoteRoute>(&decision.route)) {
    co_return co_await upstream_call(state, ctx, req, remote->selection, Call::Remote);
  }
  auto& local = std::get<LocalRoute>(decision.route);
  // The local model speaks chat: its answer is put in the client's form.
  auto local_answer = [&](HandlerResult r) -> HandlerResult {
    if (!r) return r;
    return ctx.exchange.answer(config::Api::Chat, r->status, std::move(r->body));
  };
  if (!local.kept) {
    auto whole = co_await local_call(state, ctx, req);
    co_return local_answer(std::move(whole));
  }

  const auto& cfg = state.config;
  const auto cut = with_messages(req, std::move(*local.kept), cfg.llm.model);
  auto answer = co_await local_call(state, ctx, cut);
  if (answer && answer->status == 400) {
    // A conversation the local model finds too long for its context goes to the remote side
    // whole, as a stream would.
    const std::string text = utf8_lossy(answer->body);
    log::server().error("Local LLM 400 (model={}): {}", req.model, text);
    if (!is_context_overflow(text)) co_return local_answer(std::move(answer));
    log::server().error("Context overflow — falling back to remote for model={}", req.model);
    state.metrics->fallback(metrics::FallbackCause::ContextOverflow);
    co_return co_await upstream_call(state, ctx, req,
                                     cfg.resolve_upstream(ctx.model, ctx.caller.profile),
                                     Call::OverflowFallback);
  }
  if (answer) co_return local_answer(std::move(answer));
  // A client that went away is not worth a second call.
  const bool left = co_await client_left();
  if (left) co_return answer;
  state.metrics->fallback(metrics::FallbackCause::LocalUnreachable);
  ctx.route = metrics::Route::Fallback;
  log::server().warn(
      "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
      answer.error().display());
  co_return co_await upstream_call(
      state, ctx, req, cfg.resolve_upstream(ctx.model, ctx.caller.profile), Call::Remote);
}

}  // namespace velmoran::proxy
