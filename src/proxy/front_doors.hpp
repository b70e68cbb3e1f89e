// The API front doors: chat completions, Anthropic Messages (with its token count) and OpenAI
// Responses. Each reads its request into the one chat request model, then all share the same
// authorisation, counting, request log line, classification, route decision and paths; answers
// and errors go back in the door's own API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "error/error.hpp"
#include "front/http_types.hpp"
#include "proxy/app_state.hpp"

namespace velmoran::proxy {

// /v1/chat/completions. Body checks answer in plain text, as they always have.
boost::asio::awaitable<front::Response> chat_route(const AppState& state,
                                                   const front::Request& request);
// /v1/messages
boost::asio::awaitable<front::Response> messages_route(const AppState& state,
                                                       const front::Request& request);
// /v1/messages/count_tokens: an estimate made here, without a call.
front::Response count_tokens_route(const AppState& state, const front::Request& request);
// /v1/responses
boost::asio::awaitable<front::Response> responses_route(const AppState& state,
                                                        const front::Request& request);

// An error as a chat client sees it: its status and the JSON error body.
front::Response error_response(const Error& e);

// Whether a content-type value names JSON: application/json or application/*+json, parameters
// allowed, case-insensitive.
bool is_json_content_type(std::string_view value);

}  // namespace velmoran::proxy
