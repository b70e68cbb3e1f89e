#include "front/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "front/limits.hpp"

namespace velmoran::front {
namespace {

namespace http = boost::beast::http;

// Feeds `bytes` in pieces of at most `piece` bytes, as a connection reads them; the error the
// parser ends with (empty when the request is complete).
boost::system::error_code feed_in_pieces(const std::string& bytes, std::size_t piece) {
  Request req;
  RequestParser parser(req, limits::kBodyBytes);
  std::string buffer;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    buffer.append(bytes, at, piece);
    boost::system::error_code ec;
    buffer.erase(0, parser.feed(boost::asio::buffer(buffer), ec));
    if (parser.is_done()) return {};
    if (ec != http::error::need_more) return ec;
  }
  return http::error::need_more;
}

// A request whose head is exactly `size` bytes long.
std::string head_of(std::size_t size) {
  const std::string start = "GET /v1/models HTTP/1.1\r\n";
  const std::string field = "x-pad: ";
  return start + field + std::string(size - start.size() - field.size() - 4, 'a') + "\r\n\r\n";
}

TEST(RequestParserHeadLimit, SameWhetherTheHeadComesWholeOrInPieces) {
  // Whole, and the start line alone first: Beast has the start line complete in one buffer and
  // would measure the fields on their own. Pieces that cut through the start line: it measures
  // the whole head.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{25}, std::size_t{7}}) {
    EXPECT_FALSE(feed_in_pieces(head_of(limits::kHeaderBytes), piece)) << piece;
    EXPECT_EQ(feed_in_pieces(head_of(limits::kHeaderBytes + 1), piece), http::error::header_limit)
        << piece;
  }
}

}  // namespace
}  // namespace velmoran::front
