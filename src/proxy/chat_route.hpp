// /v1/chat/completions: the body checks with their plain-text rejections, then authorisation,
// counting, the request log line, classification, the route decision and the path it names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "error/error.hpp"
#include "front/http_types.hpp"
#include "proxy/app_state.hpp"

namespace velmoran::proxy {

boost::asio::awaitable<front::Response> chat_route(const AppState& state,
                                                   const front::Request& request);

// An error as the client sees it: its status and the JSON error body.
front::Response error_response(const Error& e);

// Whether a content-type value names JSON: application/json or application/*+json, parameters
// allowed, case-insensitive.
bool is_json_content_type(std::string_view value);

}  // namespace velmoran::proxy
