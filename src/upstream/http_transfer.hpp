// One POST in flight: finds or opens a connection (through a proxy when the environment names
// one, over TLS for https), writes the request, reads the head, then reads the body only when the
// consumer asks for it. That pull is the backpressure: an unread answer stays in the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "upstream/connection.hpp"
#include "upstream/deadlines.hpp"
#include "upstream/http_client.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/response_parser.hpp"
#include "upstream/tls.hpp"
#include "upstream/transport_error.hpp"
#include "upstream/url.hpp"
#include "upstream/worker.hpp"

namespace velmoran::upstream::detail {

class HttpTransfer final : public Transfer {
 public:
  // The most body bytes held at once: one read of the socket.
  static constexpr std::size_t kBufferLimit = 64 * 1024;
  // A non-streamed answer larger than this is refused rather than held in memory.
  static constexpr std::uint64_t kWholeBodyLimit = 256ULL << 20;

  HttpTransfer(Worker& worker, const ClientOptions& options, const ProxySettings& proxies,
               const tls::Context& tls, OutboundRequest request);
  ~HttpTransfer() override;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Sends the request and reads the response head; the error when that failed.
  boost::asio::awaitable<std::optional<TransportError>> start();

  const ResponseHead& head() const override { return parser_.head(); }
  boost::asio::awaitable<Result<std::string, TransportError>> read_all() override;
  boost::asio::awaitable<Chunk> next() override;
  bool ready() const override { return !body_.empty() || finished_; }

  std::size_t peak_buffered() const noexcept { return peak_buffered_; }

 private:
  enum class Limit { None, Connect, Call };
  struct LimitEntry final : Deadlines::Entry {
    HttpTransfer* self = nullptr;
    Limit which = Limit::None;
    void expired() noexcept override { self->on_limit(which); }
  };

  void on_limit(Limit which) noexcept;
  // Opens a connection to the target, or to its proxy and through it; a failure when it cannot.
  boost::asio::awaitable<std::optional<Failure>> connect();
  boost::asio::awaitable<std::optional<Failure>> open_tunnel();
  // One read of the socket, fed to the parser.
  boost::asio::awaitable<boost::system::error_code> fill(bool expect_wait);
  void feed();
  // Reads until the body has more for the consumer, or the answer has ended.
  boost::asio::awaitable<void> read_body();
  // What a failed socket operation means at this point of the call.
  Failure socket_failure(const boost::system::error_code& ec, FailureKind kind) const;
  Failure timeout_failure() const;
  void fail(const Failure& failure);
  // Ends the call with `error`: the connection is closed, the limits disarmed.
  void end_with(TransportError error);
  void fail_cancelled();
  // When a time limit or the caller's cancellation ended the operation that gave `ec`: fails the
  // call accordingly and answers true.
  bool stopped_by(const boost::system::error_code& ec);
  // Marks the call as cancelled by its caller; the failure returned only stops the caller's steps.
  Failure cancelled();
  void finish();
  // The route of the request's URL, from the worker's cache or worked out now.
  std::optional<UrlError> find_route();
  void format_head();

  Worker* worker_;
  const ClientOptions* options_;
  const ProxySettings* proxies_;
  const tls::Context* tls_;
  OutboundRequest request_;
  std::shared_ptr<const Route> route_;
  std::string head_;  // the request head, as sent
  std::unique_ptr<Connection> conn_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  ResponseParser parser_;

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t received_ = 0;  // bytes of the answer, heads included

  std::string body_;  // parsed body bytes the consumer has not taken
  std::size_t peak_buffered_ = 0;
  bool reused_ = false;
  bool connected_ = false;
  bool head_done_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::optional<TransportError> error_;
  Limit timed_out_ = Limit::None;
  Deadlines::clock::time_point started_{};
  LimitEntry connect_limit_;
  LimitEntry call_limit_;
};

}  // namespace velmoran::upstream::detail
