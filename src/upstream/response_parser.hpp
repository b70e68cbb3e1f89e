// Reads an HTTP/1.1 response off the bytes of a connection with Beast's parser: the head into a
// ResponseHead, the body into the caller's string. Interim (1xx) heads are skipped; a head whose
// framing cannot be relied on, or one over its limit, is refused with the reason in words. Pure:
// no I/O, so that it can be fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace velmoran::upstream::detail {

struct ParseLimits {
  std::size_t field = 100 * 1024;     // one head line; also a chunk line, or the last with trailers
  std::size_t head = 300 * 1024;      // every head of the answer, interim heads included
  std::optional<std::uint64_t> body;  // nullopt: no limit
};

struct ParseError {
  std::string reason;    // e.g. "conflicting Content-Length values"
  bool in_body = false;  // the head had been taken when the body failed
  bool decode = false;   // the body's transfer coding was broken
};

class ResponseParser {
 public:
  explicit ResponseParser(ParseLimits limits = {});
  ~ResponseParser();
  ResponseParser(ResponseParser&&) noexcept;
  ResponseParser& operator=(ResponseParser&&) noexcept;

  // Parses what it can of `data` and answers how many bytes it used; the caller keeps the rest
  // and offers it again, unchanged, with more after it (a head is parsed once it is whole). Body
  // bytes are appended to `body`. After done() or an error nothing more is used; bytes after the
  // answer are left unused.
  std::size_t feed(std::string_view data, std::string& body);
  // The connection ended: completes a body that runs to the connection's end; anything else
  // unfinished becomes an error.
  void feed_eof();

  bool head_done() const noexcept;  // the final (non-1xx) head is in and its framing is sound
  const ResponseHead& head() const noexcept;
  bool done() const noexcept;        // the whole answer is in
  bool keep_alive() const noexcept;  // once done: the connection may carry another request
  const std::optional<ParseError>& error() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::upstream::detail
