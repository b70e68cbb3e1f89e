#include "front/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "front/limits.hpp"
#include "util/ascii.hpp"

namespace velmoran::front {
namespace {

namespace http = boost::beast::http;
using bsv = boost::beast::string_view;  // Beast's own view type in its parser interface

class RequestErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmoran.request"; }
  std::string message(int ev) const override {
    switch (static_cast<RequestError>(ev)) {
      case RequestError::unknown_length:
        return "the body's length cannot be determined";
      case RequestError::unsupported_coding:
        return "unsupported transfer coding";
      case RequestError::line_too_long:
        return "chunk line or trailer section too long";
    }
    return "request error";
  }
};

// Whether a Transfer-Encoding list names the chunked coding and nothing else (empty list
// elements do not count, RFC 9110 5.6.1).
bool only_chunked(std::string_view list) {
  bool chunked = false;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view element = trim_ascii(list.substr(0, comma));
    if (!element.empty()) {
      if (chunked || !iequals_ascii(element, "chunked")) return false;
      chunked = true;
    }
    if (comma == std::string_view::npos) return chunked;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

const boost::system::error_category& request_error_category() noexcept {
  static const RequestErrorCategory category;
  return category;
}

RequestParser::RequestParser(Request& req, std::uint64_t body_bytes)
    : req_(req), body_bytes_(body_bytes) {
  header_limit(static_cast<std::uint32_t>(limits::kHeaderBytes));
  body_limit(body_bytes);
  eager(true);
}

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  const std::size_t used = put(bytes, ec);
  // Within the head Beast applies the head limit itself. After it, what it leaves unused is a
  // line it waits to see the end of; a line that never ends must not grow without bound.
  if (ec == http::error::need_more && is_header_done() &&
      bytes.size() - used > std::max(limits::kChunkLineBytes, limits::kTrailerBytes)) {
    ec = RequestError::line_too_long;
  }
  return used;
}

void RequestParser::on_request_impl(http::verb, bsv method, bsv target, int version,
                                    boost::system::error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  std::string_view path(target.data(), target.size());
  // Absolute form (RFC 9112 3.2.2), as proxies' clients send it: route by its path.
  if (const auto scheme_end = path.find("://");
      scheme_end != std::string_view::npos && path.front() != '/') {
    const auto path_begin = path.find_first_of("/?", scheme_end + 3);
    path = path_begin == std::string_view::npos ? std::string_view("/") : path.substr(path_begin);
    if (path.front() == '?') path = "/";
  }
  req_.path.assign(path.substr(0, path.find('?')));
  version_ = version;
  // Beast measures its head limit from the start of the head while it waits for the head's end,
  // but gives the fields the whole limit again when the start line came complete in one buffer;
  // counting the start line here makes the limit the same however the head arrives.
  const auto start_line = static_cast<std::size_t>(target.data() + target.size() - method.data()) +
                          std::string_view(" HTTP/1.1\r\n").size();
  header_limit(static_cast<std::uint32_t>(
      start_line < limits::kHeaderBytes ? limits::kHeaderBytes - start_line : 1));
}

void RequestParser::on_field_impl(http::field f, bsv name, bsv value,
                                  boost::system::error_code& ec) {
  if (is_header_done()) {
    // A trailer field is not merged into the header fields (RFC 9110 6.5.1): it is dropped.
    trailer_bytes_ += name.size() + value.size() + 4;
    if (trailer_bytes_ > limits::kTrailerBytes) ec = RequestError::line_too_long;
    return;
  }
  // The field count limit shares the head-size error so both become 431.
  if (req_.headers.size() >= limits::kHeaderFields) {
    ec = http::error::header_limit;
    return;
  }
  if (f == http::field::transfer_encoding) {
    has_coding_ = true;
    if (!codings_.empty()) codings_ += ',';
    codings_.append(value.data(), value.size());
  } else if (f == http::field::content_length) {
    has_length_ = true;
  }
  // Beast refuses a Transfer-Encoding after a Content-Length, and a Content-Length after
  // chunked, but not one after another coding; either way it may be a smuggling attempt
  // (RFC 9112 6.3).
  if (has_coding_ && has_length_) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  auto& h = req_.headers.emplace_back();
  h.first.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) h.first[i] = ascii_lower(name[i]);
  h.second.assign(value.data(), value.size());
  if (f == http::field::expect && iequals_ascii({value.data(), value.size()}, "100-continue"))
    expect_continue_ = true;
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  // A chunked body is counted chunk by chunk here instead: Beast takes a chunk from its limit
  // before it has read the chunk's extensions, and again on every try at a line whose
  // extensions it has to wait for, so a split line could be refused as too large.
  if (chunked()) body_limit(boost::none);
  if (!has_coding_) return;
  // Without chunked as the final coding, only the end of the connection could end the body,
  // which a request cannot use (RFC 9112 6.3); HTTP/1.0 has no transfer codings (RFC 9112 6.1).
  // Beast's own reading of the list decides, as it is the one that frames the body.
  if (version_ < 11 || !chunked()) {
    ec = RequestError::unknown_length;
  } else if (!only_chunked(codings_)) {
    ec = RequestError::unsupported_coding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      boost::system::error_code&) {
  if (length) req_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(bsv body, boost::system::error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, bsv ext,
                                         boost::system::error_code& ec) {
  if (ext.size() > limits::kChunkLineBytes) {
    ec = RequestError::line_too_long;
    return;
  }
  if (size > body_bytes_ - chunked_bytes_) {
    ec = http::error::body_limit;
    return;
  }
  chunked_bytes_ += size;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, bsv body, boost::system::error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace velmoran::front
