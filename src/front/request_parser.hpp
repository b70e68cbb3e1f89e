// Reads one HTTP/1.1 request into a Request from bytes as they arrive: the head's limits, the
// framing rules of RFC 9112 6, and a bound on every line it has to wait for. No I/O, so any split
// of the input can be fed to it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <system_error>

#include "front/http_types.hpp"

namespace velmoran::front {

// What the parser refuses beyond the checks of Beast's own parser.
enum class RequestError {
  // The body's length cannot be determined (RFC 9112 6.3): a Transfer-Encoding whose final
  // coding is not chunked, or one in an HTTP/1.0 request. 400.
  unknown_length = 1,
  // Chunked, but after another transfer coding, which the server does not decode (RFC 9112 6.1).
  // 501.
  unsupported_coding,
  // A chunk line (size and extensions) or the last chunk with its trailer section longer than
  // the bound. 400.
  line_too_long,
};

const boost::system::error_category& request_error_category() noexcept;
inline boost::system::error_code make_error_code(RequestError e) noexcept {
  return {static_cast<int>(e), request_error_category()};
}

class RequestParser final : private boost::beast::http::basic_parser<true> {
  using base = boost::beast::http::basic_parser<true>;

 public:
  RequestParser(Request& req, std::uint64_t body_limit);

  // Parses what it can of `bytes` and returns how many it used; the rest must be offered again,
  // with whatever arrives after it. `ec` is http::error::need_more while the request is not
  // complete, a failure otherwise. Unused bytes are never more than a request head or a chunk
  // line may hold.
  std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  using base::is_done;
  using base::is_header_done;
  using base::keep_alive;
  int version() const { return version_; }
  bool expect_continue() const { return expect_continue_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view ext,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override;
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  int version_ = 11;
  bool expect_continue_ = false;
  bool has_length_ = false;
  bool has_coding_ = false;
  std::string codings_;  // every Transfer-Encoding value, joined as one list
  std::size_t trailer_bytes_ = 0;
  std::uint64_t body_bytes_;         // the body limit
  std::uint64_t chunked_bytes_ = 0;  // of a chunked body, counted against it
};

}  // namespace velmoran::front

template <>
struct boost::system::is_error_code_enum<velmoran::front::RequestError> : std::true_type {};
