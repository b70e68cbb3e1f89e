#include "proxy/streaming.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "log/log.hpp"
#include "proxy/outbound.hpp"
#include "proxy/probe.hpp"
#include "proxy/sse_tap.hpp"
#include "util/redact_url.hpp"

namespace velmoran::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using Sent = Result<std::unique_ptr<upstream::Transfer>, upstream::TransportError>;

// `call_start`: when the call was sent, for the stream's timings.
front::Response stream_response(const AppState& state, const RequestContext& ctx,
                                config::Api target, std::unique_ptr<upstream::Transfer> transfer,
                                std::string model, bool is_local, Clock::time_point call_start) {
  StreamMeter meter{state.metrics,
                    ctx.route,
                    ctx.exchange.api(),
                    ctx.model_label,
                    state.model_labels.index(model),
                    call_start,
                    transfer->head().status};
  front::Response r;
  r.status = transfer->head().status;
  r.headers.reserve(3);
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.headers.emplace_back("x-accel-buffering", "no");
  forward_rate_limit_headers(transfer->head().headers, r.headers);
  r.stream =
      std::make_unique<SseTapStream>(std::move(transfer), state.stats, std::move(model), is_local,
                                     ctx.profile, ctx.exchange.stream(target), std::move(meter));
  return r;
}

void record_rate_limits(const AppState& state, const std::string& model,
                        const upstream::Headers& headers) {
  state.stats->write([&](stats::Stats& s) { s.record_rate_limits(model, headers); });
}

// Every call made here is read as a stream of events.
asio::awaitable<Sent> post_streamed(const AppState& state, upstream::OutboundRequest out) {
  out.streamed = true;
  return state.client->post(std::move(out));
}

std::string read_body_or_empty(Result<std::string, upstream::TransportError>&& r) {
  return r ? std::move(r).value() : std::string();
}

// Whether an error answer to a streamed request is relayed as it comes, with the stream's headers:
// chat from chat, as always. Any other pair needs the whole body to put the error in the client's
// shape.
bool relays_errors(const RequestContext& ctx, config::Api target) {
  return ctx.exchange.api() == config::Api::Chat && target == config::Api::Chat;
}

// Why a stream that was routed to the local model goes to the remote side after all.
enum class Fallback { Connection, ContextOverflow };

// The client's own request sent to the remote side, after the local model failed it.
asio::awaitable<HandlerResult> remote_fallback(const AppState& state, RequestContext& ctx,
                                               chat::ChatCompletionRequest req, Fallback cause) {
  ctx.route = metrics::Route::Fallback;
  state.metrics->fallback(cause == Fallback::ContextOverflow
                              ? metrics::FallbackCause::ContextOverflow
                              : metrics::FallbackCause::LocalUnreachable);
  const auto selection = state.config.resolve_upstream(ctx.model, ctx.caller.profile);
  auto call = build_upstream_call(selection, ctx.caller, ctx.exchange.encode(selection.api, req));
  const bool overflow = cause == Fallback::ContextOverflow;
  if (overflow) {
    log::server().error("Fallback request: url={} model={} auth_source={}",
                        redact_url(call.request.url), req.model,
                        auth_source_label(call.auth_source));
  }
  const auto start = Clock::now();
  auto sent = co_await post_streamed(state, std::move(call.request));
  if (!sent) {
    co_return unexpected(Error::upstream(
        (overflow ? "Fallback to remote failed: " : "Fallback to remote stream failed: ") +
        sent.error().message));
  }
  state.metrics->observe(metrics::Timing::Head, ctx.route, Clock::now() - start);
  auto transfer = std::move(sent).value();
  const auto& head = transfer->head();
  const bool success = head.status >= 200 && head.status <= 299;
  if (success || !overflow) record_rate_limits(state, ctx.model, head.headers);
  if (success || (!overflow && relays_errors(ctx, selection.api))) {
    if (overflow) log::server().error("Fallback to remote succeeded: status={}", status_text(head));
    co_return stream_response(state, ctx, selection.api, std::move(transfer), ctx.model, false,
                              start);
  }
  const unsigned status = head.status;
  const std::string status_line = status_text(head);
  auto read = co_await transfer->read_all();
  std::string body = read_body_or_empty(std::move(read));
  if (overflow) {
    log::server().error("Fallback to remote failed: status={} body={}", status_line,
                        utf8_lossy(body));
  }
  co_return ctx.exchange.answer(selection.api, status, std::move(body));
}

}  // namespace

asio::awaitable<HandlerResult> serve_stream(const AppState& state, RequestContext& ctx,
                                            chat::ChatCompletionRequest req,
                                            RouteDecision decision) {
  const auto& cfg = state.config;
  const auto* local = std::get_if<LocalRoute>(&decision.route);
  const bool is_local = local != nullptr;
  const bool explicit_local = is_local && !local->kept;
  ctx.route = is_local ? metrics::Route::Local : metrics::Route::Remote;
  // The client's own messages, kept for a fallback when routing cut them for the local model.
  std::optional<std::vector<chat::ChatMessage>> client_messages;
  if (is_local && local->kept) {
    client_messages = std::move(req.messages);
    req.messages = std::move(*std::get<LocalRoute>(decision.route).kept);
    req.model = cfg.llm.model;
  }
  // What every fallback sends: the adjusted request with the client's model and messages.
  auto fallback = [&](Fallback cause) {
    req.model = ctx.model;
    if (client_messages) req.messages = std::move(*client_messages);
    return remote_fallback(state, ctx, std::move(req), cause);
  };

  state.stats->write([&](stats::Stats& s) {
    if (is_local) {
      s.record_llm_stream(cfg.llm.model, ctx.profile);
    } else {
      s.record_stream(ctx.model, ctx.profile);
    }
  });
  const auto start = Clock::now();

  ensure_usage_reported(req);

  upstream::OutboundRequest out;
  std::string host;
  config::Api target = config::Api::Chat;  // the local model speaks chat
  if (is_local) {
    out.url = cfg.llm.endpoint;
    out.body = chat::encode_request(req);
  } else {
    const auto& selection = std::get<RemoteRoute>(decision.route).selection;
    host = probe_target(selection.url);
    target = selection.api;
    out = build_upstream_call(selection, ctx.caller, ctx.exchange.encode(target, req)).request;
  }

  auto sent = co_await post_streamed(state, std::move(out));
  if (!sent) {
    const auto& e = sent.error();
    // GCC 12 miscompiles co_await inside conditions: the value is awaited first.
    const bool left = co_await client_left();
    if (left) co_return unexpected(Error::upstream("Failed to call upstream: " + e.message));
    if (explicit_local) {
      log::server().error(
          "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — explicit "
          "local request, not falling back",
          ctx.model, elapsed_secs(start), e.connect, e.timeout, upstream::error_chain(e));
      co_return unexpected(Error::upstream("Local LLM unavailable: " + e.message));
    }
    if (is_local) {
      log::server().error(
          "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — falling "
          "back to remote",
          ctx.model, elapsed_secs(start), e.connect, e.timeout, upstream::error_chain(e));
      co_return co_await fallback(Fallback::Connection);
    }
    log::server().error(
        "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} "
        "body={} decode={}): {} | debug: {}",
        ctx.model, elapsed_secs(start), body_bytes(req), e.connect, e.timeout, e.body, e.decode,
        upstream::error_chain(e), e.debug);
    const auto executor = co_await asio::this_coro::executor;
    probe_upstream(executor, host);
    co_return unexpected(Error::upstream("Failed to call upstream: " + e.message));
  }

  state.metrics->observe(metrics::Timing::Head, ctx.route, Clock::now() - start);
  auto transfer = std::move(sent).value();
  const auto& head = transfer->head();
  if (!is_local) record_rate_limits(state, ctx.model, head.headers);
  if (is_local && head.status == 400) {
    auto read = co_await transfer->read_all();
    std::string body = read_body_or_empty(std::move(read));
    transfer.reset();
    const std::string text = utf8_lossy(body);
    log::server().error("Local LLM 400 (model={}): {}", ctx.model, text);
    if (!is_context_overflow(text)) {
      co_return ctx.exchange.answer(config::Api::Chat, 400, std::move(body));
    }
    if (explicit_local) {
      log::server().error(
          "Context overflow on explicit local request (model={}) — not falling back", ctx.model);
      co_return ctx.exchange.answer(config::Api::Chat, 400, std::move(body));
    }
    log::server().error("Context overflow — falling back to remote for model={}", ctx.model);
    co_return co_await fallback(Fallback::ContextOverflow);
  }
  if (head.status < 200 || head.status > 299) {
    log::server().error("Stream upstream returned non-2xx: {} (model={} local={})",
                        status_text(head), ctx.model, is_local);
    if (!relays_errors(ctx, target)) {
      const unsigned status = head.status;
      auto read = co_await transfer->read_all();
      co_return ctx.exchange.answer(target, status, read_body_or_empty(std::move(read)));
    }
  }
  co_return stream_response(state, ctx, target, std::move(transfer),
                            is_local ? cfg.llm.model : ctx.model, is_local, start);
}

}  // namespace velmoran::proxy
