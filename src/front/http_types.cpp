/*
 * Finds headers by linear scan and builds responses whose `stream` stays unset, so `body` is what
 * the session sends.
 */
#include "front/http_types.hpp"

namespace velmoran::front {

const std::string* find_header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    // Points into `h`: adding a header may leave it dangling.
    if (k == name) return &v;
  }
  return nullptr;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::body_too_large(std::uint64_t limit) {
  // A limit of 2 MiB reads as 2097152 bytes.
  return text(413, "Failed to buffer the request body: length limit exceeded (" +
                       std::to_string(limit) + " bytes; raise server.max_body_bytes)");
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// No content-type, since the body stays empty.
Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace velmoran::front
