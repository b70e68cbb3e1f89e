// The non-streaming paths: one outbound call to the remote side (routed or bypassing) or to the
// local model, the answer relayed and its usage recorded; a routed local call that fails falls back
// to the remote side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "chat/types.hpp"
#include "error/error.hpp"
#include "front/http_types.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_auth.hpp"
#include "proxy/route.hpp"
#include "util/result.hpp"

namespace velmoran::proxy {

using HandlerResult = Result<front::Response, Error>;

boost::asio::awaitable<HandlerResult> serve_once(const AppState& state, RequestContext& ctx,
                                                 chat::ChatCompletionRequest req,
                                                 RouteDecision decision);

// Whether the request this coroutine serves has been abandoned (its client left). A call aborted
// for that is not an upstream failure: it is neither logged as one nor followed by a fallback or a
// probe. Awaiting the state itself never throws.
inline boost::asio::awaitable<bool> client_left() {
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace velmoran::proxy
