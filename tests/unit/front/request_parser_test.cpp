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
    if (ec && ec != http::error::need_more) return ec;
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

TEST(RequestParserChunkedBody, AChunkLineInPiecesIsNotTakenForTooLarge) {
  // A chunk of 52,750 bytes whose extension opens a quoted string that its line does not close:
  // Beast reads on past the line for its end, so it waits for more, whole or in pieces. Each wait
  // must not count the chunk against the 2 MiB limit once more.
  const std::string head = "POST /v1/x HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string body = "CE0E;q=\"" + std::string(200, 'P') + "\r\n" + std::string(600, 'x');
  const auto whole = feed_in_pieces(head + body, std::size_t{1} << 20);
  EXPECT_EQ(whole, http::error::need_more) << whole.message();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    EXPECT_EQ(feed_in_pieces(head + body, piece), whole) << piece;
  }
}

TEST(RequestParserChunkedBody, ChunksCountAgainstTheBodyLimit) {
  const std::string head = "POST /v1/x HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";  // 1 MiB
  for (const std::size_t piece : {std::size_t{1} << 22, std::size_t{5}, std::size_t{4096}}) {
    EXPECT_FALSE(feed_in_pieces(head + chunk + chunk + "0\r\n\r\n", piece)) << piece;
    EXPECT_EQ(feed_in_pieces(head + chunk + chunk + "1\r\nx\r\n0\r\n\r\n", piece),
              http::error::body_limit)
        << piece;
  }
}

}  // namespace
}  // namespace velmoran::front
