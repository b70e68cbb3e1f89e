// The service's handlers: health, models list, statistics, and the chat route's body extractor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "json/value.hpp"
#include "server/app_state.hpp"
#include "server/http_types.hpp"

namespace velmoran::server {

Response health_handler();
// {"data":[{created,id,object,owned_by}...],"object":"list"}: the local model, then each
// upstream's models, first occurrence wins.
json::Value build_models_list(const config::Config& cfg);
Response models_handler(const AppState& state);
Response stats_handler(const AppState& state);

// An error as the client sees it: its status and the JSON error body.
Response error_response(const Error& e);

// Whether a content-type value names JSON: application/json or application/*+json, parameters
// allowed, case-insensitive.
bool is_json_content_type(std::string_view value);

// /v1/chat/completions: content type and body checks with their plain-text rejections, then the
// chat handler; its error becomes the JSON error response.
boost::asio::awaitable<Response> chat_route(const AppState& state, const Request& request);

}  // namespace velmoran::server
