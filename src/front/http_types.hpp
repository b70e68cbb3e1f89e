// What the protocol sessions hand to the router and get back, whatever the protocol: the HTTP/1.1
// and HTTP/2 sessions share every handler through these.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::front {

// Header names in lower case, values as received, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header (name given in lower case).
const std::string* find_header(const Headers& h, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // without the query
  Headers headers;
  std::string body;  // whole body, at most the body limit
  bool http2 = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct BodyChunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;
};

// A response body produced piece by piece. The session asks for the next piece only when the
// client can take it, so a slow client pauses the producer. Destroying the source abandons it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Error ends the response abnormally: HTTP/1.1 closes the connection without the last chunk,
  // HTTP/2 resets the stream.
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
  // True when next() would answer without waiting.
  virtual bool ready() const { return false; }
};

// 1xx, 204 and 304 answers end with their head: no body and no body framing (RFC 9110 6.4.1).
constexpr bool status_has_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::unique_ptr<BodySource> stream;  // when set, `body` is ignored
  // The cross-origin layer's fields go out after `headers` (constants, written by the session).
  bool cross_origin = false;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response empty(unsigned status);
  // 413 for a body over `limit` bytes, naming the limit and the setting that raises it.
  static Response body_too_large(std::uint64_t limit);
};

}  // namespace velmoran::front
