// Reads an answer the way the outbound client's connection does, from the same bytes whole and
// split into pieces: the split must not change the head, the body or the verdicts; the body never
// passes its limit, and a finished answer has a final head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "split.hpp"
#include "upstream/reason.hpp"
#include "upstream/response_parser.hpp"

namespace {

using velmoran::upstream::Headers;
using velmoran::upstream::detail::ParseLimits;
using velmoran::upstream::detail::ResponseParser;

struct Outcome {
  bool head_done = false;
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  bool done = false;
  bool keep_alive = false;
  std::optional<std::string> error;
  bool in_body = false;
  bool decode = false;
  std::string unused;  // what the connection keeps for the next answer, once this one is done

  bool operator==(const Outcome&) const = default;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Outcome read_all(const std::vector<std::string_view>& pieces, bool eof, const ParseLimits& limits) {
  ResponseParser parser(limits);
  Outcome out;
  std::string buffer;
  for (const std::string_view piece : pieces) {
    buffer.append(piece);
    const std::size_t used = parser.feed(buffer, out.body);
    if (used > buffer.size()) fail("parser used more bytes than it was given");
    if ((parser.error() || parser.done()) && parser.feed(buffer.substr(used), out.body) != 0)
      fail("bytes used after the answer was settled");
    buffer.erase(0, used);
    if (limits.body && out.body.size() > *limits.body) fail("body beyond its limit");
  }
  if (eof) parser.feed_eof();
  out.head_done = parser.head_done();
  out.status = parser.head().status;
  out.reason = parser.head().reason;
  out.headers = parser.head().headers;
  out.done = parser.done();
  out.keep_alive = parser.keep_alive();
  if (const auto& e = parser.error()) {
    out.error = e->reason;
    out.in_body = e->in_body;
    out.decode = e->decode;
  }
  if (out.done) out.unused = buffer;
  return out;
}

void check_alone(const Outcome& o, const ParseLimits& limits) {
  if (o.done && o.error) fail("done and refused");
  if (o.error && o.error->empty()) fail("refused without a reason");
  if (o.error && o.in_body != o.head_done) fail("a body error without a head, or the reverse");
  if (o.decode && !o.in_body) fail("a decoding error outside the body");
  if (o.keep_alive && !o.done) fail("keep-alive before the answer is done");
  if (limits.body && o.body.size() > *limits.body) fail("body beyond its limit");
  if (!o.head_done) {
    if (o.done) fail("done without a head");
    if (!o.body.empty() || !o.headers.empty() || o.status != 0)
      fail("a head or body before the head");
    return;
  }
  if (o.status < 200 || o.status > 999) fail("a final head with an interim or impossible status");
  if (o.reason != velmoran::upstream::reason_phrase(o.status))
    fail("reason is not the standard one");
  for (const auto& [name, value] : o.headers) {
    if (name.empty()) fail("an empty header name");
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') fail("header name not in lower case");
      if (c == ':' || c == ' ' || c == '\r' || c == '\n') fail("header name holds a separator");
    }
    if (value.find_first_of("\r\n") != std::string::npos) fail("header value holds a line end");
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                           value.back() == '\t')) {
      fail("header value not trimmed");
    }
  }
  if ((o.status == 204 || o.status == 304) && !o.body.empty()) fail("a body after 204 or 304");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = velmoran::fuzz::split_input(data, size);
  if (size == 0) return 0;
  // The first byte also chooses small limits, so that they are reached within short inputs, and
  // whether the connection ends after the bytes.
  ParseLimits limits;
  if (data[0] & 0x10) {
    limits.field = 40;
    limits.head = 200;
    limits.body = 50;
  }
  const bool eof = (data[0] & 0x20) != 0;
  const Outcome whole = read_all({split.stream}, eof, limits);
  const Outcome pieces = read_all(split.pieces, eof, limits);
  check_alone(whole, limits);
  if (!(whole == pieces)) {
    std::fprintf(stderr, "whole: %s / split: %s\n", whole.error.value_or("-").c_str(),
                 pieces.error.value_or("-").c_str());
    fail("split changed the outcome");
  }
  return 0;
}
