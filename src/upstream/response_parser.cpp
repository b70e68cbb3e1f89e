#include "upstream/response_parser.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "upstream/reason.hpp"
#include "util/ascii.hpp"

namespace velmoran::upstream::detail {
namespace {

namespace http = boost::beast::http;
using bsv = boost::beast::string_view;  // Beast's own view type in its parser interface
using boost::system::error_code;

// Beast needs a chunk line, or the last chunk with its trailers, whole in one buffer; a limit
// below this would refuse ordinary ones.
constexpr std::size_t kMinChunkFrame = 64;

std::string too_large(std::string_view what, std::uint64_t limit) {
  return "upstream response " + std::string(what) + " too large (limit " + std::to_string(limit) +
         " bytes)";
}

// Reads the status line as curl does, blanks before the code included; the reason text is not
// kept (the standard phrase is given instead) but must hold no control bytes.
bool read_status_line(std::string_view line, unsigned& status, bool& http11) {
  if (!line.starts_with("HTTP/1.") || line.size() < 9) return false;
  if (line[7] != '0' && line[7] != '1') return false;
  http11 = line[7] == '1';
  std::size_t at = 8;
  if (line[at] != ' ' && line[at] != '\t') return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  status = 0;
  for (int digits = 0; digits < 3; ++digits, ++at) {
    if (at >= line.size() || line[at] < '0' || line[at] > '9') return false;
    status = status * 10 + static_cast<unsigned>(line[at] - '0');
  }
  if (at < line.size() && line[at] != ' ' && line[at] != '\t') return false;
  return status >= 100 && is_field_value(line.substr(at));
}

// The offset of the first byte from `at` on below 0x20 or equal to 0x7F, or the size: eight bytes
// at a time, as a head holds few such bytes (its line ends). In a word, a byte flagged by the
// subtraction is a true one when no byte below it is: the lowest flag is always right.
std::size_t next_control(std::string_view s, std::size_t at) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (; at + 8 <= s.size(); at += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + at, sizeof w);
      const std::uint64_t del = w ^ (kOnes * 0x7F);
      const std::uint64_t flags = (((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh;
      if (flags != 0) return at + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    }
  }
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == 0x7F) return at;
  }
  return s.size();
}

// RFC 9110 5.5: a CR or another control byte within a field value makes the field invalid, and
// Beast refuses the whole answer over it. Such a field (with the lines that fold into it) is left
// out instead, so the answer still arrives and the value reaches no client; a framing field with
// one refuses the answer. `fields` holds the field lines and the blank line that ends them. Sets
// `kept` to what remains when a field was left out; false when the answer is refused.
bool drop_invalid_fields(std::string_view fields, std::string& kept) {
  bool clean = true;
  for (std::size_t i = next_control(fields, 0); i < fields.size() && clean;
       i = next_control(fields, i + 1)) {
    if (fields[i] == '\r' && i + 1 < fields.size() && fields[i + 1] == '\n') {
      ++i;
    } else {
      clean = !is_control_byte(static_cast<unsigned char>(fields[i]));
    }
  }
  if (clean) return true;
  std::string out;
  bool dropped = false;
  // The field being read: its first line's offset, and whether a CR showed in any of its lines.
  std::size_t field = 0;
  bool bad = false;
  const auto close_field = [&](std::size_t end) {
    const std::string_view lines = fields.substr(field, end - field);
    if (!bad) {
      out += lines;
      return true;
    }
    dropped = true;
    const std::string_view name = trim_ascii(lines.substr(0, lines.find(':')));
    return !iequals_ascii(name, "content-length") && !iequals_ascii(name, "transfer-encoding");
  };
  for (std::size_t at = 0; at < fields.size();) {
    const std::size_t end = fields.find("\r\n", at);
    const std::size_t next = end == std::string_view::npos ? fields.size() : end + 2;
    const std::string_view text =
        fields.substr(at, (end == std::string_view::npos ? next : end) - at);
    const bool folded = !text.empty() && (text.front() == ' ' || text.front() == '\t');
    if (!folded) {
      if (at > 0 && !close_field(at)) return false;
      field = at;
      bad = false;
    }
    bad = bad || !is_field_value(text);
    at = next;
  }
  if (!close_field(fields.size())) return false;
  if (dropped) kept = std::move(out);
  return true;
}

// One length given several times ("5, 5" or on several lines) is one length; each member must be
// the same run of digits.
bool same_content_length(std::string_view value, std::optional<std::string_view>& length) {
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view member = trim_ascii(value.substr(0, comma));
    if (member.empty() || member.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    if (!length) {
      length = member;
    } else if (*length != member) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

struct ResponseParser::Impl {
  // Beast's parser, handing what it reads to the Impl.
  class Beast final : public http::basic_parser<false> {
   public:
    explicit Beast(Impl& owner) : owner_(owner) {}

   private:
    void on_request_impl(http::verb, bsv, bsv, int, error_code&) override {}
    void on_response_impl(int, bsv, int, error_code&) override {}
    void on_field_impl(http::field, bsv name, bsv value, error_code&) override {
      // Trailer fields are dropped (RFC 9110 6.5.1), not gathered with the head's.
      if (owner_.head_done_) return;
      auto& field = owner_.fields_.emplace_back();
      field.first.resize(name.size());
      std::transform(name.begin(), name.end(), field.first.begin(), ascii_lower);
      field.second.assign(value.data(), value.size());
    }
    void on_header_impl(error_code& ec) override {
      const unsigned status = owner_.status_;
      if (status / 100 == 1) return;
      // The framing checks passed, so a Transfer-Encoding ends in chunked; Beast must read it so,
      // or it would take the body from the connection's end.
      if (status != 204 && status != 304 && owner_.expect_chunked_ != chunked()) {
        owner_.refusal_ = "malformed Transfer-Encoding";
        ec = http::error::bad_transfer_encoding;
        return;
      }
      owner_.take_head();
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
      constexpr std::uint64_t kMostReserved = 1 << 20;
      if (length) owner_.body_->reserve(owner_.body_->size() + std::min(*length, kMostReserved));
    }
    std::size_t on_body_impl(bsv body, error_code&) override {
      owner_.body_->append(body.data(), body.size());
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, bsv, error_code& ec) override {
      // Counted here, once per chunk: Beast's own count takes a chunk from the limit again on
      // every try at a chunk line whose end it has to wait for.
      const auto& limit = owner_.limits.body;
      if (limit && size > *limit - owner_.delivered_) {
        ec = http::error::body_limit;
        return;
      }
      owner_.delivered_ += size;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
      owner_.body_->append(body.data(), body.size());
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Impl& owner_;
  };

  enum class Phase { Head, Body, Done, Failed };
  enum class Scan { More, Whole, Failed };

  explicit Impl(ParseLimits l) : limits(l) {}

  std::size_t feed(std::string_view data, std::string& body);
  void feed_eof();

  // Walks the lines of the head at the start of `v` from where the last call stopped: limits,
  // line ends, the status line and the framing fields. On Whole, `length` is the head's.
  Scan scan_head(std::string_view v, std::size_t& length);
  void collect_framing(std::string_view line);
  std::string_view framing_error() const;
  // Hands a whole head to a fresh Beast parser.
  bool read_head(std::string_view head);
  // Puts body bytes from `data` through Beast until it needs more or the answer is done.
  std::size_t read_body(std::string_view data);
  void next_head();
  void take_head();
  void fail(std::string reason, bool decode = false);

  ParseLimits limits;
  std::optional<Beast> beast_;
  Phase phase_ = Phase::Head;
  ResponseHead head_;
  bool head_done_ = false;
  bool keep_alive_ = false;
  std::optional<ParseError> error_;
  std::string* body_ = nullptr;  // the caller's, during a feed
  bool seen_bytes_ = false;
  bool chunked_ = false;
  bool to_eof_ = false;          // the body runs to the connection's end
  std::uint64_t delivered_ = 0;  // body bytes counted against the limit: chunked or to the end

  // The head being read.
  std::size_t heads_bytes_ = 0;  // of the interim heads before it
  std::size_t scanned_ = 0;      // of its lines already walked
  std::size_t searched_ = 0;     // of it searched for the end of a line
  bool status_read_ = false;
  unsigned status_ = 0;
  bool http11_ = false;
  std::size_t status_line_ = 0;  // bytes, line end included
  struct FramingField {
    bool length;  // Content-Length, else Transfer-Encoding
    std::string value;
  };
  std::vector<FramingField> framing_;
  std::optional<std::size_t> folding_;  // the framing field an obs-fold line would continue
  bool expect_chunked_ = false;
  Headers fields_;
  std::string_view refusal_;  // set by a callback that stops Beast
};

std::size_t ResponseParser::Impl::feed(std::string_view data, std::string& body) {
  if (phase_ == Phase::Done || phase_ == Phase::Failed) return 0;
  if (!data.empty()) seen_bytes_ = true;
  body_ = &body;
  std::size_t used = 0;
  while (phase_ == Phase::Head) {
    std::size_t length = 0;
    if (scan_head(data.substr(used), length) != Scan::Whole) break;
    if (!read_head(data.substr(used, length))) break;
    used += length;
    if (phase_ == Phase::Head) next_head();  // an interim head
  }
  if (phase_ == Phase::Body) used += read_body(data.substr(used));
  body_ = nullptr;
  return used;
}

void ResponseParser::Impl::feed_eof() {
  if (phase_ == Phase::Done || phase_ == Phase::Failed) return;
  if (phase_ == Phase::Head) {
    fail(seen_bytes_ ? "the connection ended before the answer's head was complete"
                     : "the connection ended before any answer");
    return;
  }
  error_code ec;
  beast_->put_eof(ec);
  if (ec || !beast_->is_done()) {
    fail("the connection ended before the answer was complete");
    return;
  }
  phase_ = Phase::Done;
  keep_alive_ = false;
}

ResponseParser::Impl::Scan ResponseParser::Impl::scan_head(std::string_view v,
                                                           std::size_t& length) {
  // Each head is within what earlier heads left of the limit.
  const std::size_t budget = limits.head - heads_bytes_;
  for (;;) {
    const std::size_t start = scanned_;
    // A long line that arrives in small pieces is searched once.
    const std::size_t lf = v.find('\n', std::max(start, searched_));
    const std::size_t line_bytes = (lf == std::string_view::npos ? v.size() : lf) - start;
    const bool blank = lf == start + 1 && v[start] == '\r';
    // Bytes seen of the head that do not end it.
    const std::size_t open = lf == std::string_view::npos ? v.size() : blank ? lf : lf + 1;
    // A limit is passed once that many bytes are seen without the line's or the head's end:
    // decided on the bytes seen, so that any split of them reaches the same verdict.
    const bool line_over = limits.field <= line_bytes;
    const bool head_over = budget <= open;
    if (line_over && (!head_over || limits.field <= budget - start)) {
      fail(too_large("header", limits.field));
      return Scan::Failed;
    }
    if (head_over) {
      fail(too_large("head", limits.head));
      return Scan::Failed;
    }
    if (lf == std::string_view::npos) {
      searched_ = v.size();
      return Scan::More;
    }
    if (lf == start || v[lf - 1] != '\r') {
      fail("a line of the answer's head ends without CR LF");
      return Scan::Failed;
    }
    const std::string_view line = v.substr(start, lf - 1 - start);
    scanned_ = lf + 1;
    if (!status_read_) {
      if (!read_status_line(line, status_, http11_)) {
        fail("malformed status line");
        return Scan::Failed;
      }
      // The client never asks to switch protocols.
      if (status_ == 101) {
        fail("unexpected 101 Switching Protocols");
        return Scan::Failed;
      }
      status_read_ = true;
      status_line_ = scanned_;
      continue;
    }
    if (!line.empty()) {
      collect_framing(line);
      continue;
    }
    // Interim heads carry no body: their framing fields mean nothing.
    if (status_ >= 200) {
      if (const auto refusal = framing_error(); !refusal.empty()) {
        fail(std::string(refusal));
        return Scan::Failed;
      }
    }
    length = scanned_;
    return Scan::Whole;
  }
}

void ResponseParser::Impl::collect_framing(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value.
    if (folding_) {
      const auto more = trim_ascii(line);
      if (!more.empty()) {
        auto& value = framing_[*folding_].value;
        value += ' ';
        value += more;
      }
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // Beast refuses it
  const auto name = trim_ascii(line.substr(0, colon));
  const bool length = iequals_ascii(name, "content-length");
  if (!length && !iequals_ascii(name, "transfer-encoding")) {
    folding_.reset();
    return;
  }
  folding_ = framing_.size();
  framing_.push_back({length, std::string(trim_ascii(line.substr(colon + 1)))});
}

// Why the final head's framing cannot be relied on; empty when it can. Checked on the lines
// themselves: Beast refuses some of these fields as it meets them, before the head is whole,
// under verdicts of its own (chunked then a length is to it a bad Content-Length).
std::string_view ResponseParser::Impl::framing_error() const {
  std::optional<std::string_view> content_length;
  bool has_length = false;
  bool has_coding = false;  // a Transfer-Encoding field, even an empty one
  std::string_view last;    // the last transfer coding named
  int chunked = 0;
  for (const auto& field : framing_) {
    if (field.length) {
      has_length = true;
      // RFC 9112 6.3: several lengths are an unrecoverable framing error.
      if (!same_content_length(field.value, content_length)) {
        return "conflicting Content-Length values";
      }
      continue;
    }
    has_coding = true;
    std::string_view list = field.value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view member = trim_ascii(list.substr(0, comma));
      if (!member.empty()) {
        last = member;
        chunked += iequals_ascii(member, "chunked");
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  // No body follows these, whatever the fields say.
  if (!has_coding || status_ == 204 || status_ == 304) return {};
  // RFC 9112 6.1: the framing is faulty, whatever the length says.
  if (!http11_) return "Transfer-Encoding in an HTTP/1.0 answer";
  // RFC 9112 6.3: Transfer-Encoding wins, but the pair is how responses are smuggled.
  if (has_length) return "both Transfer-Encoding and Content-Length in the answer";
  // RFC 9112 6.3: without chunked last, only the connection's end would end the body, and a body
  // cut short looks the same.
  if (!iequals_ascii(last, "chunked")) {
    return "Transfer-Encoding does not end in chunked: the answer's length is unknown";
  }
  // RFC 9112 6.1: chunked is applied once; the inner framing would pass for the body.
  if (chunked > 1) return "Transfer-Encoding applies chunked twice";
  return {};
}

bool ResponseParser::Impl::read_head(std::string_view head) {
  beast_.emplace(*this);
  auto& beast = *beast_;
  beast.eager(true);
  // The limits were applied to the lines as they came; Beast's are a second guard.
  const std::size_t budget = limits.head - heads_bytes_;
  beast.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(budget, std::numeric_limits<std::uint32_t>::max())));
  beast.body_limit(limits.body ? boost::optional<std::uint64_t>(*limits.body) : boost::none);
  expect_chunked_ = std::any_of(framing_.begin(), framing_.end(),
                                [](const FramingField& f) { return !f.length; });

  // Beast wants exactly one blank between the version and the code: it is given the line as read.
  std::string status_line = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  status_line += std::to_string(status_);
  status_line += " \r\n";
  error_code ec;
  const std::size_t taken = beast.put(boost::asio::buffer(status_line), ec);
  if (ec != http::error::need_more || taken != status_line.size()) {
    fail("malformed status line");
    return false;
  }
  std::string kept;
  std::string_view rest = head.substr(status_line_);
  if (!drop_invalid_fields(rest, kept)) {
    fail("malformed header field");
    return false;
  }
  if (!kept.empty()) rest = kept;
  const std::size_t used = beast.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  if (ec == http::error::body_limit) {
    // A length over the limit: the head is sound, the body refused at once.
    take_head();
    fail(too_large("body", limits.body.value_or(0)));
    return false;
  }
  if (ec || used != rest.size() || !beast.is_header_done()) {
    std::string reason;
    if (!refusal_.empty()) {
      reason = refusal_;
    } else if (ec == http::error::bad_content_length ||
               ec == http::error::multiple_content_length) {
      reason = "conflicting Content-Length values";
    } else if (ec == http::error::bad_transfer_encoding) {
      reason = "malformed Transfer-Encoding";
    } else if (ec == http::error::header_limit) {
      // Only a folded value can reach it: the head itself was within its limit.
      reason = "folded " + too_large("header", http::detail::basic_parser_base::max_obs_fold);
    } else {
      reason = "malformed header field";
    }
    fail(std::move(reason));
    return false;
  }
  if (beast.is_done()) {
    if (status_ >= 200) {
      phase_ = Phase::Done;
      keep_alive_ = beast.keep_alive();
    }
    return true;
  }
  chunked_ = beast.chunked();
  if (chunked_) beast.body_limit(boost::none);  // applied chunk by chunk instead
  to_eof_ = !chunked_ && !beast.content_length();
  phase_ = Phase::Body;
  return true;
}

std::size_t ResponseParser::Impl::read_body(std::string_view data) {
  auto& beast = *beast_;
  // A chunk line, or the last chunk with its trailers, is given to Beast at most this long: it
  // waits for the end of one without bound otherwise.
  const std::size_t frame = std::max(limits.field, kMinChunkFrame);
  std::size_t used = 0;
  while (used < data.size()) {
    std::size_t window = data.size() - used;
    // Beast asserts that a last chunk it comes back to is offered with at least five bytes (its
    // shortest form, "0\r\n\r\n"). That can only fall short for a body whose first chunk is the
    // last (later ones begin with the CR LF that ends the chunk before): fewer bytes wait for
    // more. Those bytes can hold no body, so no split delivers less than the whole would.
    if (chunked_ && delivered_ == 0 && window < 5 && data[used] == '0') break;
    if (chunked_) {
      window = std::min(window, frame);
    } else if (to_eof_ && limits.body) {
      // Beast refuses a piece that would pass the limit whole; what is within it is delivered,
      // as it would be had it come in a piece of its own.
      const std::uint64_t left = *limits.body - delivered_;
      if (left == 0) {
        fail(too_large("body", *limits.body));
        break;
      }
      window = static_cast<std::size_t>(std::min<std::uint64_t>(window, left));
    }
    error_code ec;
    const std::size_t n = beast.put(boost::asio::buffer(data.data() + used, window), ec);
    used += n;
    if (to_eof_) delivered_ += n;
    if (ec == http::error::need_more) {
      if (n > 0) continue;
      if (window == frame) fail(too_large("chunk header or trailer section", frame), true);
      break;
    }
    if (ec == http::error::body_limit) {
      fail(too_large("body", limits.body.value_or(0)));
      break;
    }
    if (ec) {
      fail("malformed chunked encoding", true);
      break;
    }
    if (beast.is_done()) {
      phase_ = Phase::Done;
      keep_alive_ = beast.keep_alive();
      break;
    }
    if (n == 0) break;
  }
  return used;
}

void ResponseParser::Impl::next_head() {
  heads_bytes_ += scanned_;
  scanned_ = 0;
  searched_ = 0;
  status_read_ = false;
  status_ = 0;
  framing_.clear();
  folding_.reset();
  fields_.clear();
}

void ResponseParser::Impl::take_head() {
  head_.status = status_;
  head_.reason = std::string(reason_phrase(status_));
  head_.headers = std::move(fields_);
  fields_.clear();
  head_done_ = true;
}

void ResponseParser::Impl::fail(std::string reason, bool decode) {
  phase_ = Phase::Failed;
  keep_alive_ = false;
  error_ = ParseError{std::move(reason), head_done_, decode};
}

ResponseParser::ResponseParser(ParseLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
ResponseParser::~ResponseParser() = default;
ResponseParser::ResponseParser(ResponseParser&&) noexcept = default;
ResponseParser& ResponseParser::operator=(ResponseParser&&) noexcept = default;

std::size_t ResponseParser::feed(std::string_view data, std::string& body) {
  return impl_->feed(data, body);
}
void ResponseParser::feed_eof() {
  impl_->feed_eof();
}
bool ResponseParser::head_done() const noexcept {
  return impl_->head_done_;
}
const ResponseHead& ResponseParser::head() const noexcept {
  return impl_->head_;
}
bool ResponseParser::done() const noexcept {
  return impl_->phase_ == Impl::Phase::Done;
}
bool ResponseParser::keep_alive() const noexcept {
  return impl_->keep_alive_;
}
const std::optional<ParseError>& ResponseParser::error() const noexcept {
  return impl_->error_;
}

}  // namespace velmoran::upstream::detail
