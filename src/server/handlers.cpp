#include "server/handlers.hpp"

#include <cstdint>
#include <set>
#include <string>

#include "chat/types.hpp"
#include "server/chat_handler.hpp"
#include "stats/stats.hpp"
#include "util/ascii.hpp"

namespace velmoran::server {
namespace {

json::Value model_entry(const std::string& id, const std::string& owner) {
  json::Object o;
  o.emplace("created", std::uint64_t{1700000000});
  o.emplace("id", id);
  o.emplace("object", "model");
  o.emplace("owned_by", owner);
  return o;
}

}  // namespace

Response health_handler() {
  json::Object o;
  o.emplace("service", "velmoran");
  o.emplace("status", "healthy");
  o.emplace("version", "0.1.0");
  return Response::json(200, json::to_string(o));
}

json::Value build_models_list(const config::Config& cfg) {
  std::set<std::string, std::less<>> seen;
  json::Array data;
  seen.insert(cfg.llm.model);
  data.push_back(model_entry(cfg.llm.model, "velmoran-local"));
  for (const auto& up : cfg.upstreams) {
    for (const auto& m : up.models) {
      if (seen.insert(m).second) data.push_back(model_entry(m, up.name));
    }
  }
  json::Object doc;
  doc.emplace("data", std::move(data));
  doc.emplace("object", "list");
  return doc;
}

Response models_handler(const AppState& state) {
  return Response::json(200, json::to_string(build_models_list(state.config)));
}

Response stats_handler(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->load(std::memory_order_relaxed);
  std::string doc = state.stats->read(
      [&](const stats::Stats& s) { return stats::stats_document(s, processed, state.config); });
  return Response::json(200, std::move(doc));
}

Response error_response(const Error& e) {
  return Response::json(e.status(), e.body());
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

boost::asio::awaitable<Response> chat_route(const AppState& state, const Request& request) {
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto decoded = chat::decode_request(request.body);
  if (!decoded) {
    const auto& err = decoded.error();
    if (err.kind == chat::DecodeError::Kind::Syntax) {
      co_return Response::text(400, "Failed to parse the request body as JSON: " + err.message);
    }
    co_return Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + err.message);
  }
  auto result = co_await chat_completions_handler(state, request, std::move(decoded).value());
  if (!result) co_return error_response(result.error());
  co_return std::move(result).value();
}

}  // namespace velmoran::server
