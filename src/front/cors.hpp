// The cross-origin layer: any origin, GET/POST/OPTIONS, any request header, no credentials.
#pragma once

#include <string_view>

#include "front/http_types.hpp"

namespace velmoran::front::cors {

inline constexpr std::string_view kAllowOrigin = "*";
inline constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";
inline constexpr std::string_view kAllowHeaders = "*";
inline constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// What every non-preflight answer carries: the fields are written with the head, in this order.
inline void decorate(Response& r) {
  r.cross_origin = true;
}
template <typename Emit>
void fields(Emit&& emit) {
  emit(std::string_view("access-control-allow-origin"), kAllowOrigin);
  emit(std::string_view("vary"), kVary);
}

// The answer to OPTIONS on any path; no handler runs.
inline Response preflight() {
  Response r = Response::empty(200);
  r.headers.emplace_back("access-control-allow-origin", kAllowOrigin);
  r.headers.emplace_back("access-control-allow-methods", kAllowMethods);
  r.headers.emplace_back("access-control-allow-headers", kAllowHeaders);
  r.headers.emplace_back("vary", kVary);
  return r;
}

}  // namespace velmoran::front::cors
