// Reads requests the way an HTTP/1.1 connection does, from the same bytes whole and split into
// pieces: the split must not change what is read, and the bytes the parser leaves unused (which
// the connection keeps) never exceed the bound of a head or of a chunk line.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/limits.hpp"
#include "front/request_parser.hpp"
#include "split.hpp"

namespace {

using velmoran::front::Request;
using velmoran::front::RequestError;
using velmoran::front::RequestParser;
namespace limits = velmoran::front::limits;

struct Read {
  Request req;
  int version = 0;
  bool keep_alive = false;
  bool expect_continue = false;

  bool operator==(const Read& o) const {
    return req.method == o.req.method && req.target == o.req.target && req.path == o.req.path &&
           req.headers == o.req.headers && req.body == o.req.body && version == o.version &&
           keep_alive == o.keep_alive && expect_continue == o.expect_continue;
  }
};

struct Outcome {
  std::vector<Read> requests;
  boost::system::error_code error;  // empty when the input ran out
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The connection's loop: parse what is buffered, start a new parser after each request, read
// the next piece when the parser needs more.
Outcome read_all(const std::vector<std::string_view>& pieces) {
  Outcome out;
  std::string buffer;
  Request req;
  std::optional<RequestParser> parser(std::in_place, req, velmoran::front::limits::kBodyBytes);
  for (const std::string_view piece : pieces) {
    buffer.append(piece);
    while (!buffer.empty()) {
      boost::system::error_code ec;
      const std::size_t n = parser->feed(boost::asio::buffer(buffer), ec);
      if (n > buffer.size()) fail("parser used more bytes than it was given");
      buffer.erase(0, n);
      if (ec && ec != boost::beast::http::error::need_more) {
        out.error = ec;
        return out;
      }
      const std::size_t bound = parser->is_header_done()
                                    ? std::max(limits::kChunkLineBytes, limits::kTrailerBytes)
                                    : limits::kHeaderBytes;
      if (!parser->is_done() && buffer.size() > bound) fail("unused bytes beyond the bound");
      if (parser->is_done()) {
        out.requests.push_back(
            {std::move(req), parser->version(), parser->keep_alive(), parser->expect_continue()});
        if (!out.requests.back().keep_alive) return out;
        req = Request{};
        parser.emplace(req, velmoran::front::limits::kBodyBytes);
        continue;
      }
      if (n == 0) break;
    }
  }
  return out;
}

bool is_prefix(const std::vector<Read>& a, const std::vector<Read>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = velmoran::fuzz::split_input(data, size);
  const Outcome whole = read_all({split.stream});
  const Outcome pieces = read_all(split.pieces);
  // A chunk line or trailer section is refused as soon as the unused bytes pass the bound; whole,
  // a long one that is complete may be read before that is checked. Up to it, both agree.
  const RequestError line = RequestError::line_too_long;
  if (whole.error == line || pieces.error == line) {
    const auto& refused = whole.error == line ? whole : pieces;
    const auto& other = whole.error == line ? pieces : whole;
    if (!is_prefix(refused.requests, other.requests)) fail("split changed the requests read");
    return 0;
  }
  if (!(whole.requests == pieces.requests)) fail("split changed the requests read");
  // A head that comes whole is checked line by line at once; one that comes in pieces, once its
  // end is there. So an error in it may be found by the first alone, while the second still
  // waits for the end: the input runs out, or the head limit is reached first. Otherwise both
  // find the same.
  const auto head_limit = boost::beast::http::error::header_limit;
  if (whole.error && pieces.error && whole.error != pieces.error && whole.error != head_limit &&
      pieces.error != head_limit) {
    std::fprintf(stderr, "whole: %s, split: %s\n", whole.error.message().c_str(),
                 pieces.error.message().c_str());
    fail("split changed the outcome");
  }
  return 0;
}
