// The streaming paths: one statistics record, the outbound stream relayed through the tap, and the
// fallbacks from the local model to the remote side.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "proxy/app_state.hpp"
#include "proxy/completions.hpp"
#include "proxy/request_auth.hpp"
#include "proxy/route.hpp"

namespace velmoran::proxy {

boost::asio::awaitable<HandlerResult> serve_stream(const AppState& state, RequestContext& ctx,
                                                   chat::ChatCompletionRequest req,
                                                   RouteDecision decision);

}  // namespace velmoran::proxy
