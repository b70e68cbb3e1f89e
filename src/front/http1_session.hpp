// One HTTP/1.1 connection: keep-alive, pipelining, limits on the head and the body, chunked
// streaming with backpressure, and cancellation of the handler when the client goes away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "front/deadline.hpp"
#include "front/drain.hpp"
#include "front/http_types.hpp"
#include "front/limits.hpp"

namespace velmoran::front {

class Router;

class Http1Session final : public Drainable {
 public:
  // `buffer` holds bytes already read from the socket (protocol detection); they are parsed first.
  Http1Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
               std::shared_ptr<const Router> router, Deadline::Clock::time_point head_deadline,
               limits::Connection conn_limits);
  boost::asio::awaitable<void> run();

  // Waiting for a next request: closed at once. Otherwise the answer in flight is the last one,
  // with `connection: close` when its head has not gone yet.
  void drain() override;
  void cut() override;
  std::size_t requests_in_flight() const override { return in_request_ ? 1 : 0; }

 private:
  enum class ReadResult { Request, Closed, Rejected };
  struct Parse;

  boost::asio::awaitable<ReadResult> read_request(Deadline::Clock::time_point head_deadline);
  // Serialises the head into out_; body_size is used for content-length.
  void write_head(const Response& r, bool chunked);
  boost::asio::awaitable<bool> send(const Response& r);
  boost::asio::awaitable<bool> send_stream(Response& r);
  // Writes the source's chunks until its end; false when the connection cannot be kept.
  boost::asio::awaitable<bool> relay_body(BodySource& source, bool chunked);
  boost::asio::awaitable<bool> write_raw(std::string_view bytes);
  // Answers a request that failed before routing, then closes gracefully.
  boost::asio::awaitable<void> reject(Response r);
  boost::asio::awaitable<void> lingering_close();
  void close();
  void release_large_body();
  // Whether the answer to the current request carries `r`'s body (not for HEAD, 204, 304).
  bool sends_body(const Response& r) const;

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  Deadline deadline_;
  Deadline::Clock::time_point first_head_deadline_;
  limits::Connection conn_limits_;
  Request request_;
  Response scratch_;
  std::string out_;
  // Per request.
  int version_ = 11;
  bool keep_alive_ = true;
  bool reset_on_close_ = false;  // the body was cut short and nothing else can say so
  bool head_only_ = false;
  // Per connection.
  bool in_request_ = false;  // from a request's first byte to the end of its answer
  bool waiting_ = false;     // for the first byte of a next request
  bool draining_ = false;
};

}  // namespace velmoran::front
