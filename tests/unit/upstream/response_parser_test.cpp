#include "upstream/response_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::upstream::detail {
namespace {

// What a connection makes of an answer: everything the parser reports once the bytes (and, when
// asked, the connection's end) have been fed.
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
  std::string unused;  // bytes the parser left to the connection

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{head_done=" << o.head_done << " status=" << o.status << " reason=\"" << o.reason
     << "\" headers=[";
  for (const auto& [name, value] : o.headers) os << name << ": " << value << "; ";
  os << "] body=\"" << o.body << "\" done=" << o.done << " keep_alive=" << o.keep_alive
     << " error=\"" << o.error.value_or("(none)") << "\" in_body=" << o.in_body
     << " decode=" << o.decode << " unused=\"" << o.unused << "\"}";
  return os;
}

// Feeds `wire` cut at `cuts` as a connection does: the bytes left unused are kept and offered
// again with the next piece.
Outcome run(std::string_view wire, bool eof, const ParseLimits& limits,
            const std::vector<std::size_t>& cuts) {
  ResponseParser parser(limits);
  Outcome out;
  std::string buffer;
  std::size_t at = 0;
  auto feed_up_to = [&](std::size_t end) {
    buffer.append(wire.substr(at, end - at));
    at = end;
    const std::size_t used = parser.feed(buffer, out.body);
    EXPECT_LE(used, buffer.size());
    buffer.erase(0, used);
  };
  for (const std::size_t cut : cuts) feed_up_to(cut);
  feed_up_to(wire.size());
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
  out.unused = buffer;
  return out;
}

struct Case {
  const char* name;
  std::string wire;
  bool eof = false;  // the connection ends after the bytes
  Outcome want;
  ParseLimits limits = {};
};

// An answer read to its end.
Outcome answer(unsigned status, const char* reason, Headers headers, std::string body,
               bool keep_alive = true, std::string unused = "") {
  Outcome o;
  o.head_done = true;
  o.status = status;
  o.reason = reason;
  o.headers = std::move(headers);
  o.body = std::move(body);
  o.done = true;
  o.keep_alive = keep_alive;
  o.unused = std::move(unused);
  return o;
}

// An answer refused before its head was taken.
Outcome refused(std::string reason) {
  Outcome o;
  o.error = std::move(reason);
  return o;
}

// An answer whose head was taken and whose body then failed, after `body` had been delivered.
Outcome failed_body(unsigned status, const char* reason_phrase, Headers headers, std::string body,
                    std::string reason, bool decode) {
  Outcome o = answer(status, reason_phrase, std::move(headers), std::move(body), false);
  o.done = false;
  o.error = std::move(reason);
  o.in_body = true;
  o.decode = decode;
  return o;
}

// What is left unused after a refusal is no part of the verdict.
Outcome verdict(Outcome o) {
  if (o.error) o.unused.clear();
  return o;
}

// Each case whole, cut in two at every byte, and byte by byte: every way gives what it wants.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = verdict(run(c.wire, c.eof, c.limits, {}));
    EXPECT_EQ(whole, c.want);
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      const Outcome split = verdict(run(c.wire, c.eof, c.limits, {cut}));
      if (split != whole) {
        ADD_FAILURE() << "cut at " << cut << ": " << split << "\nwhole: " << whole;
        break;
      }
    }
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) bytes.push_back(cut);
    const Outcome one_by_one = verdict(run(c.wire, c.eof, c.limits, bytes));
    EXPECT_EQ(one_by_one, whole) << "byte by byte";
  }
}

std::string chunk(std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

const std::string kNext = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";  // a pipelined answer

TEST(ResponseParser, ReadsEachFraming) {
  check({
      {"length, names in lower case, values trimmed",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Request-Id:   abc \r\n\r\n{\"a\":1}", false,
       answer(200, "OK", {{"content-length", "7"}, {"x-request-id", "abc"}}, "{\"a\":1}")},
      {"repeated headers in order, the standard reason phrase",
       "HTTP/1.1 429 Slow Down\r\nx-ratelimit-reset: 1s\r\ncontent-length: 2\r\n"
       "x-ratelimit-reset: 2s\r\n\r\n{}",
       false,
       answer(429, "Too Many Requests",
              {{"x-ratelimit-reset", "1s"}, {"content-length", "2"}, {"x-ratelimit-reset", "2s"}},
              "{}")},
      // RFC 9110 5.5: the field is invalid, the answer is not; what a client could be made to
      // take for a second header never reaches it.
      {"a CR or another control byte in a value leaves that field out",
       "HTTP/1.1 200 OK\r\nx-a: 1\rset-cookie: x\r\n\tfolded\r\ncontent-length: 0\r\nx-b: "
       "2\r\nx-c: a\x01b\r\nx-d: \x7f\r\n\r\n",
       false, answer(200, "OK", {{"content-length", "0"}, {"x-b", "2"}}, "")},
      {"an empty length", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n" + kNext, false,
       answer(200, "OK", {{"content-length", "0"}}, "", true, kNext)},
      {"the same length given twice",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-length: 5, 5\r\n\r\n{\"id\"", false,
       answer(200, "OK", {{"content-length", "5"}, {"content-length", "5, 5"}}, "{\"id\"")},
      {"chunked, with extensions",
       "HTTP/1.1 400 Bad Request\r\ntransfer-encoding: chunked\r\n\r\n" + chunk("{\"e\"") +
           "3;name=value;q=\"a b\"\r\n:1}\r\n0\r\n\r\n",
       false, answer(400, "Bad Request", {{"transfer-encoding", "chunked"}}, "{\"e\":1}")},
      {"trailers are no part of the head",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-t\r\n\r\n" + chunk("{}") +
           "0\r\nx-t: 1\r\nx-u: 2\r\n\r\n" + kNext,
       false,
       answer(200, "OK", {{"transfer-encoding", "chunked"}, {"trailer", "x-t"}}, "{}", true,
              kNext)},
      {"chunked in capitals, after empty list members",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , CHUNKED\r\n\r\n" + chunk("{}") + "0\r\n\r\n", false,
       answer(200, "OK", {{"transfer-encoding", ", CHUNKED"}}, "{}")},
      {"chunked on a second line after another coding",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n" +
           chunk("{}") + "0\r\n\r\n",
       false,
       answer(200, "OK", {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, "{}")},
      {"to the connection's end, as asked",
       "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\ndata: 1\n\ndata: 2\n\n", true,
       answer(200, "OK", {{"connection", "close"}}, "data: 1\n\ndata: 2\n\n", false)},
      {"to the connection's end, HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\n\r\n{}", true,
       answer(200, "OK", {}, "{}", false)},
      {"to the connection's end, HTTP/1.1 without a length", "HTTP/1.1 200 OK\r\n\r\n{}", true,
       answer(200, "OK", {}, "{}", false)},
      {"no body after 204, whatever the fields say",
       "HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n" + kNext, false,
       answer(204, "No Content", {{"content-length", "5"}}, "", true, kNext)},
      {"no body after 304, chunked or not",
       "HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n" + kNext, false,
       answer(304, "Not Modified", {{"transfer-encoding", "chunked"}}, "", true, kNext)},
      {"blanks before the status code", "HTTP/1.1  201 Created\r\ncontent-length: 2\r\n\r\nok",
       false, answer(201, "Created", {{"content-length", "2"}}, "ok")},
      {"no reason phrase, an unregistered code", "HTTP/1.1 299\r\ncontent-length: 2\r\n\r\nok",
       false, answer(299, "", {{"content-length", "2"}}, "ok")},
      {"a folded value is one value",
       "HTTP/1.1 200 OK\r\nx-a: one\r\n  two\r\n\tthree\r\ncontent-length: 0\r\n\r\n", false,
       answer(200, "OK", {{"x-a", "one two three"}, {"content-length", "0"}}, "")},
      {"bytes after a length are left unused",
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}" + kNext, false,
       answer(200, "OK", {{"content-length", "2"}}, "{}", true, kNext)},
      {"bytes after the last chunk are left unused",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n" + kNext,
       false, answer(200, "OK", {{"transfer-encoding", "chunked"}}, "{}", true, kNext)},
  });
}

// The head's bytes are searched for controls several at a time: one anywhere in a value, on
// either side of any word boundary, leaves exactly that field out; a tab stays.
TEST(ResponseParser, ControlByteAtAnyOffsetOfAValue) {
  const std::string value = "abcdefghijklmnopqrstuvwxy";
  for (const char control : {'\x01', '\x1f', '\x7f', '\t'}) {
    for (std::size_t at = 0; at <= value.size(); ++at) {
      std::string bad = value;
      bad.insert(at, 1, control);
      const std::string wire = "HTTP/1.1 200 OK\r\nx-a: " + bad + "\r\ncontent-length: 0\r\n\r\n";
      const Outcome got = run(wire, false, ParseLimits{}, {});
      Headers want = {{"content-length", "0"}};
      if (control == '\t') {
        // Beast trims blanks at a value's ends.
        const auto first = bad.find_first_not_of('\t');
        const auto last = bad.find_last_not_of('\t');
        want.insert(want.begin(), {"x-a", bad.substr(first, last - first + 1)});
      }
      EXPECT_EQ(got.headers, want) << "byte " << int(control) << " at " << at;
      EXPECT_TRUE(got.done) << "byte " << int(control) << " at " << at;
    }
  }
}

TEST(ResponseParser, SkipsInterimHeads) {
  ParseLimits small;
  small.head = 100;
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes
  check({
      {"an interim head and its fields dropped",
       "HTTP/1.1 100 Continue\r\nx-interim: yes\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n"
       "content-length: 0\r\n\r\n",
       false, answer(503, "Service Unavailable", {{"content-length", "0"}}, "")},
      {"several interim heads",
       cont + "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" + cont +
           "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}",
       false, answer(200, "OK", {{"content-length", "2"}}, "{}")},
      {"framing fields on an interim head only",
       "HTTP/1.1 100 Continue\r\ntransfer-encoding: gzip\r\n\r\nHTTP/1.1 200 OK\r\n"
       "content-length: 2\r\n\r\n{}",
       false, answer(200, "OK", {{"content-length", "2"}}, "{}")},
      {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\n\r\n", false,
       refused("unexpected 101 Switching Protocols")},
      {"the interim heads count toward the head limit",
       cont + cont + "HTTP/1.1 200 OK\r\nx-a: " + std::string(25, 'a') + "\r\n\r\n", false,
       refused("upstream response head too large (limit 100 bytes)"), small},
      {"all heads exactly at the limit",
       cont + cont + "HTTP/1.1 200 OK\r\nx-a: " + std::string(24, 'a') + "\r\n\r\n", true,
       answer(200, "OK", {{"x-a", std::string(24, 'a')}}, "", false), small},
  });
}

TEST(ResponseParser, RefusesFramingItCannotRelyOn) {
  const std::string not_chunked =
      "Transfer-Encoding does not end in chunked: the answer's length is unknown";
  const std::string both = "both Transfer-Encoding and Content-Length in the answer";
  const std::string conflicting = "conflicting Content-Length values";
  const std::string chunked_body = chunk("{}") + "0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  check({
      {"two different lengths", ok + "content-length: 120\r\ncontent-length: 5\r\n\r\n{\"id\"",
       false, refused(conflicting)},
      {"a list of different lengths", ok + "content-length: 5, 120\r\n\r\n{\"id\"", false,
       refused(conflicting)},
      {"a length that is not a number", ok + "content-length: 5x\r\n\r\n{\"id\"", false,
       refused(conflicting)},
      {"an empty length", ok + "content-length:\r\n\r\n", false, refused(conflicting)},
      {"a length beyond 64 bits", ok + "content-length: 99999999999999999999999\r\n\r\n", false,
       refused(conflicting)},
      {"identity", ok + "transfer-encoding: identity\r\n\r\n{}", true, refused(not_chunked)},
      {"gzip", ok + "transfer-encoding: gzip\r\n\r\n", true, refused(not_chunked)},
      {"gzip with a length", ok + "transfer-encoding: gzip\r\ncontent-length: 2\r\n\r\n{}", false,
       refused(both)},
      {"a length, then chunked", ok + "content-length: 2\r\ntransfer-encoding: chunked\r\n\r\n{}",
       false, refused(both)},
      {"chunked, then a length",
       ok + "transfer-encoding: chunked\r\ncontent-length: 100\r\n\r\n" + chunked_body, false,
       refused(both)},
      {"chunked, then identity", ok + "transfer-encoding: chunked, identity\r\n\r\n" + chunked_body,
       false, refused(not_chunked)},
      {"identity on a second line",
       ok + "transfer-encoding: chunked\r\ntransfer-encoding: identity\r\n\r\n" + chunked_body,
       false, refused(not_chunked)},
      {"xchunked", ok + "transfer-encoding: xchunked\r\n\r\n", false, refused(not_chunked)},
      {"an empty coding", ok + "transfer-encoding:\r\n\r\n{}", false, refused(not_chunked)},
      {"chunked twice",
       ok + "transfer-encoding: chunked, chunked\r\n\r\n" + chunk(chunked_body) + "0\r\n\r\n",
       false, refused("Transfer-Encoding applies chunked twice")},
      {"chunked in an HTTP/1.0 answer",
       "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunked_body, false,
       refused("Transfer-Encoding in an HTTP/1.0 answer")},
      {"chunked folded onto a second line",
       ok + "transfer-encoding: gzip,\r\n chunked, chunked\r\n\r\n", false,
       refused("Transfer-Encoding applies chunked twice")},
      // Read as chunked by the list, not by Beast's token list, which stops at the ';'.
      {"a coding with a parameter before chunked",
       ok + "transfer-encoding: gzip;q=1, chunked\r\n\r\n" + chunked_body, false,
       refused("malformed Transfer-Encoding")},
      {"a second, empty Transfer-Encoding after chunked",
       ok + "transfer-encoding: chunked\r\ntransfer-encoding:\r\n\r\n" + chunked_body, false,
       refused("malformed Transfer-Encoding")},
  });
}

TEST(ResponseParser, RefusesMalformedAnswers) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Headers chunked = {{"transfer-encoding", "chunked"}};
  const std::string chunked_head = ok + "transfer-encoding: chunked\r\n\r\n";
  const std::string bad_chunks = "malformed chunked encoding";
  check({
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", false, refused("malformed status line")},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", false, refused("malformed status line")},
      {"not HTTP", "ICY 200 OK\r\n\r\n", false, refused("malformed status line")},
      {"a two-digit code", "HTTP/1.1 20 OK\r\n\r\n", false, refused("malformed status line")},
      {"a four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", false, refused("malformed status line")},
      {"a code below 100", "HTTP/1.1 099 Odd\r\n\r\n", false, refused("malformed status line")},
      {"no blank after the version", "HTTP/1.1200 OK\r\n\r\n", false,
       refused("malformed status line")},
      {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", false,
       refused("malformed status line")},
      {"a bare LF", "HTTP/1.1 200 OK\ncontent-length: 0\n\n", false,
       refused("a line of the answer's head ends without CR LF")},
      {"a bare LF in a field", ok + "x-a: 1\ncontent-length: 0\r\n\r\n", false,
       refused("a line of the answer's head ends without CR LF")},
      {"a field without a colon", ok + "x-a\r\ncontent-length: 0\r\n\r\n", false,
       refused("malformed header field")},
      {"a blank before the colon", ok + "x-a : 1\r\ncontent-length: 0\r\n\r\n", false,
       refused("malformed header field")},
      {"a bare CR in a length", ok + "content-length: 0\r1\r\n\r\n", false,
       refused("conflicting Content-Length values")},
      {"a bare CR in a folded coding",
       ok + "transfer-encoding: gzip,\r\n \rchunked\r\n\r\n0\r\n\r\n", false,
       refused("malformed header field")},
      {"a fold over Beast's 4 KiB",
       ok + "x-a: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') + "\r\n\r\n", false,
       refused("folded upstream response header too large (limit 4096 bytes)")},
      {"a chunk size that is not hex", chunked_head + "zz\r\n{}\r\n0\r\n\r\n", false,
       failed_body(200, "OK", chunked, "", bad_chunks, true)},
      {"a chunk size beyond 64 bits", chunked_head + "100000000000000000\r\n", false,
       failed_body(200, "OK", chunked, "", bad_chunks, true)},
      {"a chunk without its line end", chunked_head + "2\r\n{}xx1\r\na\r\n0\r\n\r\n", false,
       failed_body(200, "OK", chunked, "{}", bad_chunks, true)},
      {"a broken chunk extension", chunked_head + "2;=\r\n{}\r\n0\r\n\r\n", false,
       failed_body(200, "OK", chunked, "", bad_chunks, true)},
      {"a malformed trailer", chunked_head + chunk("{}") + "0\r\nno colon\r\n\r\n", false,
       failed_body(200, "OK", chunked, "{}", bad_chunks, true)},
  });
}

TEST(ResponseParser, AppliesItsLimits) {
  ParseLimits small;
  small.field = 32;
  small.head = 100;
  small.body = 4;
  const std::string ok = "HTTP/1.1 200 OK\r\n";  // 17 bytes
  const std::string header = "upstream response header too large (limit 32 bytes)";
  const std::string head = "upstream response head too large (limit 100 bytes)";
  const std::string body = "upstream response body too large (limit 4 bytes)";
  const std::string frame =
      "upstream response chunk header or trailer section too large (limit 64 bytes)";
  const std::string chunked_head = ok + "transfer-encoding: chunked\r\n\r\n";
  const Headers chunked = {{"transfer-encoding", "chunked"}};
  check({
      {"a line at the limit", ok + "x-a: " + std::string(25, 'a') + "\r\n\r\n", true,
       answer(200, "OK", {{"x-a", std::string(25, 'a')}}, "", false), small},
      {"a line over the limit", ok + "x-a: " + std::string(26, 'a') + "\r\n\r\n", true,
       refused(header), small},
      {"a line that never ends", ok + "x-a: " + std::string(40, 'a'), true, refused(header), small},
      {"the status line over the limit", "HTTP/1.1 200 " + std::string(30, 'K') + "\r\n\r\n", true,
       refused(header), small},
      {"a head at the limit",
       ok + "x-a: " + std::string(20, 'a') + "\r\nx-b: " + std::string(20, 'b') +
           "\r\nx-c: " + std::string(20, 'c') + "\r\n\r\n",
       true,
       answer(200, "OK",
              {{"x-a", std::string(20, 'a')},
               {"x-b", std::string(20, 'b')},
               {"x-c", std::string(20, 'c')}},
              "", false),
       small},
      {"a head over the limit",
       ok + "x-a: " + std::string(20, 'a') + "\r\nx-b: " + std::string(20, 'b') +
           "\r\nx-c: " + std::string(21, 'c') + "\r\n\r\n",
       true, refused(head), small},
      {"a head that never ends",
       ok + std::string(30, 'x') + "\r\n" + std::string(30, 'y') + "\r\n" + std::string(30, 'z'),
       true, refused(head), small},
      // The long line would pass the line limit at byte 17 + 32, after the head's at byte 100.
      {"the head's limit reached before the line's",
       ok + "x-a: " + std::string(20, 'a') + "\r\nx-b: " + std::string(20, 'b') +
           "\r\nx-c: " + std::string(60, 'c') + "\r\n\r\n",
       true, refused(head), small},
      {"the line's limit reached before the head's",
       ok + "x-a: " + std::string(20, 'a') + "\r\nx-b: " + std::string(60, 'b') + "\r\n\r\n", true,
       refused(header), small},
      {"both limits reached at the same byte",
       ok + "x-a: " + std::string(19, 'a') + "\r\nx-b: " + std::string(18, 'b') +
           "\r\nx-c: " + std::string(40, 'c') + "\r\n\r\n",
       true, refused(header), small},
      {"a length at the body limit", ok + "content-length: 4\r\n\r\nabcd", false,
       answer(200, "OK", {{"content-length", "4"}}, "abcd"), small},
      {"a length over the body limit", ok + "content-length: 5\r\n\r\nabcde", false,
       failed_body(200, "OK", {{"content-length", "5"}}, "", body, false), small},
      {"chunks at the body limit", chunked_head + chunk("ab") + chunk("cd") + "0\r\n\r\n", false,
       answer(200, "OK", chunked, "abcd"), small},
      {"chunks over the body limit", chunked_head + chunk("ab") + chunk("cde") + "0\r\n\r\n", false,
       failed_body(200, "OK", chunked, "ab", body, false), small},
      // Beast waits for the quote to close past the line's end, and counts the chunk anew on
      // every try.
      {"a chunk line waited for is counted once", chunked_head + "2;q=\"a\r\nab\"\r\n0\r\n\r\n",
       false, failed_body(200, "OK", chunked, "", "malformed chunked encoding", true), small},
      {"a body to the connection's end over the limit", ok + "\r\nabcde", true,
       failed_body(200, "OK", {}, "abcd", body, false), small},
      {"a chunk line over the limit",
       chunked_head + "2;a=" + std::string(70, 'x') + "\r\nab\r\n0\r\n\r\n", false,
       failed_body(200, "OK", chunked, "", frame, true), small},
      {"a chunk line that never ends", chunked_head + "2" + std::string(70, ' '), false,
       failed_body(200, "OK", chunked, "", frame, true), small},
      {"trailers over the limit",
       chunked_head + chunk("ab") + "0\r\nx-a: " + std::string(30, 'a') +
           "\r\nx-b: " + std::string(30, 'b') + "\r\n\r\n",
       false, failed_body(200, "OK", chunked, "ab", frame, true), small},
      {"a chunk line and trailers within the limit",
       chunked_head + "2;a=" + std::string(40, 'x') +
           "\r\nab\r\n0\r\nx-a: " + std::string(40, 'a') + "\r\n\r\n",
       false, answer(200, "OK", chunked, "ab"), small},
  });
}

TEST(ResponseParser, DefaultLimitsAreNamedInTheirText) {
  struct Limit {
    const char* name;
    std::string fields;
    const char* refusal;  // null: the answer is taken
  };
  std::string many;
  for (int i = 0; i < 4; ++i)
    many += "x-big-" + std::to_string(i) + ": " + std::string(80 * 1024, 'a') + "\r\n";
  const std::vector<Limit> cases = {
      {"a field over 100 KiB", "x-big: " + std::string(101 * 1024, 'a') + "\r\n",
       "upstream response header too large (limit 102400 bytes)"},
      {"fields over 300 KiB in all", many, "upstream response head too large (limit 307200 bytes)"},
      {"a field just under the limit", "x-big: " + std::string(100 * 1024 - 100, 'a') + "\r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n" + c.fields + "\r\n{}";
    // Whole, and as a connection reads it: in pieces of 16 KiB.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 16384; cut < wire.size(); cut += 16384) cuts.push_back(cut);
    for (const auto& pieces : {std::vector<std::size_t>{}, cuts}) {
      const Outcome got = run(wire, false, {}, pieces);
      if (c.refusal == nullptr) {
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.body, "{}");
        EXPECT_TRUE(got.done);
      } else {
        EXPECT_EQ(got.error, c.refusal);
        EXPECT_FALSE(got.in_body);
      }
    }
  }
}

TEST(ResponseParser, EndOfConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string cut_short = "the connection ended before the answer was complete";
  const Headers chunked = {{"transfer-encoding", "chunked"}};
  check({
      {"before any answer", "", true, refused("the connection ended before any answer")},
      {"within the status line", "HTTP/1.1 20", true,
       refused("the connection ended before the answer's head was complete")},
      {"within the fields", ok + "content-length: 2\r\n", true,
       refused("the connection ended before the answer's head was complete")},
      {"after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", true,
       refused("the connection ended before the answer's head was complete")},
      {"within a length", ok + "content-length: 5\r\n\r\n{\"i", true,
       failed_body(200, "OK", {{"content-length", "5"}}, "{\"i", cut_short, false)},
      {"within chunks", ok + "transfer-encoding: chunked\r\n\r\n" + chunk("{}") + "3\r\n{", true,
       failed_body(200, "OK", chunked, "{}{", cut_short, false)},
      {"before the last chunk's end",
       ok + "transfer-encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\n", true,
       failed_body(200, "OK", chunked, "{}", cut_short, false)},
      {"after a whole answer", ok + "content-length: 2\r\n\r\n{}", true,
       answer(200, "OK", {{"content-length", "2"}}, "{}")},
      {"ends a body that runs to it", ok + "\r\n", true, answer(200, "OK", {}, "", false)},
      {"without it, a body that runs to it goes on", ok + "\r\n{}", false,
       [] {
         Outcome o = answer(200, "OK", {}, "{}", false);
         o.done = false;
         return o;
       }()},
  });
}

TEST(ResponseParser, KeepAliveVerdicts) {
  check({
      {"HTTP/1.1 with a length", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false,
       answer(200, "OK", {{"content-length", "0"}}, "", true)},
      {"HTTP/1.1 asked to close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-length: 0\r\n\r\n", false,
       answer(200, "OK", {{"connection", "close"}, {"content-length", "0"}}, "", false)},
      {"HTTP/1.1 chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", false,
       answer(200, "OK", {{"transfer-encoding", "chunked"}}, "", true)},
      {"HTTP/1.0 with a length", "HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", false,
       answer(200, "OK", {{"content-length", "0"}}, "", false)},
      {"HTTP/1.0 asked to keep alive",
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n", false,
       answer(200, "OK", {{"connection", "keep-alive"}, {"content-length", "0"}}, "", true)},
      {"HTTP/1.0 asked to keep alive, no length",
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\n\r\n", true,
       answer(200, "OK", {{"connection", "keep-alive"}}, "", false)},
  });
}

TEST(ResponseParser, UsesNothingOnceSettled) {
  ResponseParser parser;
  std::string body;
  const std::string wire = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
  ASSERT_EQ(parser.feed(wire, body), wire.size());
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.feed(wire, body), 0u);
  parser.feed_eof();
  EXPECT_TRUE(parser.done());
  EXPECT_FALSE(parser.error());
  EXPECT_EQ(body, "{}");

  ResponseParser refused;
  EXPECT_EQ(refused.feed("HTTP/9 200\r\n\r\n", body), 0u);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.feed(wire, body), 0u);
  refused.feed_eof();
  EXPECT_EQ(refused.error()->reason, "malformed status line");
}

}  // namespace
}  // namespace velmoran::upstream::detail
