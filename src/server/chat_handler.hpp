// The handler behind /v1/chat/completions: authorisation, counting, bypass, classification and the
// route to the local model or an upstream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_types.hpp"
#include "util/result.hpp"

namespace velmoran::server {

boost::asio::awaitable<Result<Response, Error>> chat_completions_handler(
    const AppState& state, const Request& request, chat::ChatCompletionRequest body);

}  // namespace velmoran::server
