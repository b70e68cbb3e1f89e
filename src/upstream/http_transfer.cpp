#include "upstream/http_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <tuple>

#include "log/log.hpp"
#include "upstream/worker.hpp"
#include "util/ascii.hpp"
#include "util/redact_url.hpp"

namespace velmoran::upstream::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::string_view_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One page: an event of a streamed answer is a few hundred bytes, and thousands of streams may be
// open at once.
constexpr std::size_t kStreamRead = 4096;
constexpr std::size_t kWholeRead = 32 * 1024;
// A connection idle for longer than this may have been ended by the upstream's own idle limit at
// this very moment: one look at the socket tells before the request is written.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);
constexpr std::string_view kNotSentAgain =
    "the connection ended after the request was sent; not sent again, as the upstream may have "
    "acted on it";

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_cancel(const error_code& ec) {
  return ec == asio::error::operation_aborted;
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

HttpTransfer::HttpTransfer(Worker& worker, const ClientOptions& options,
                           const ProxySettings& proxies, const tls::Context& tls,
                           OutboundRequest request)
    : worker_(&worker),
      options_(&options),
      proxies_(&proxies),
      tls_(&tls),
      request_(std::move(request)),
      parser_(ParseLimits{.body = request_.streamed
                                      ? std::nullopt
                                      : std::optional<std::uint64_t>(kWholeBodyLimit)}) {
  connect_limit_.self = this;
  connect_limit_.which = Limit::Connect;
  call_limit_.self = this;
  call_limit_.which = Limit::Call;
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::on_limit(Limit which) noexcept {
  if (timed_out_ == Limit::None) timed_out_ = which;
  if (conn_ != nullptr) conn_->cancel();
  if (resolver_) resolver_->cancel();
}

void HttpTransfer::format_head() {
  const Route& r = *route_;
  head_.reserve(r.request_line.size() + r.host_line.size() + r.proxy_line.size() + 64 +
                request_.headers.size() * 48);
  head_ += r.request_line;
  bool has_host = false;
  for (const auto& [name, value] : request_.headers) has_host |= iequals_ascii(name, "host");
  if (!has_host) head_ += r.host_line;
  for (const auto& [name, value] : request_.headers) {
    // The body's type and framing are the client's own.
    if (iequals_ascii(name, "content-type") || iequals_ascii(name, "content-length") ||
        iequals_ascii(name, "transfer-encoding")) {
      continue;
    }
    head_ += name;
    head_ += ": "sv;
    head_ += value;
    head_ += "\r\n"sv;
  }
  head_ += r.proxy_line;
  head_ += "content-type: application/json\r\ncontent-length: "sv;
  char length[24];
  const auto end = std::to_chars(length, length + sizeof length, request_.body.size()).ptr;
  head_.append(length, end);
  head_ += "\r\n\r\n"sv;
}

std::optional<UrlError> HttpTransfer::find_route() {
  route_ = worker_->cached_route(request_.url, proxies_, tls_);
  if (route_) return std::nullopt;
  auto parsed = parse_url(request_.url);
  if (!parsed) return parsed.error();
  auto r = std::make_shared<Route>();
  r->url = std::move(parsed.value());
  r->proxy = proxies_->proxy_for(r->url);
  r->origin = r->url.origin();
  const std::string trust = fmt::format("{}", static_cast<const void*>(tls_));
  r->key = (r->url.https ? "https://" : "http://") + r->origin;
  if (r->proxy) r->key += " via " + r->proxy->url.origin();
  // A TLS connection was verified against one trust store: it serves calls of that store alone.
  // A resumed session skips the certificate check: sessions are kept per store too.
  if (r->url.https) r->key += " trusting " + trust;
  r->session = r->origin + '|' + trust;
  const bool absolute = r->proxy && !r->url.https;
  // A proxy forwarding plain HTTP takes the target in absolute form (RFC 9112 3.2.2).
  r->request_line = "POST " + (absolute ? "http://" + r->url.host_field() : std::string()) +
                    r->url.target + " HTTP/1.1\r\n";
  r->host_line = "host: " + r->url.host_field() + "\r\n";
  if (absolute && !r->proxy->authorization.empty()) {
    r->proxy_line = "proxy-authorization: " + r->proxy->authorization + "\r\n";
  }
  route_ = r;
  worker_->cache_route(request_.url, proxies_, tls_, std::move(r));
  return std::nullopt;
}

asio::awaitable<std::optional<TransportError>> HttpTransfer::start() {
  co_await asio::this_coro::throw_if_cancelled(false);
  started_ = Deadlines::clock::now();
  for (const auto& [name, value] : request_.headers) {
    if (!is_token(name)) {
      fail(Failure(FailureKind::BadRequest, "invalid header name \"" + name + "\""));
      co_return error_;
    }
    if (!is_field_value(value)) {
      fail(Failure(FailureKind::BadRequest, "invalid value for header \"" + name + "\""));
      co_return error_;
    }
  }
  if (const auto bad = find_route()) {
    fail(Failure{*bad == UrlError::Unsupported ? FailureKind::Unsupported : FailureKind::BadUrl});
    co_return error_;
  }
  format_head();

  worker_->deadlines().arm(call_limit_, options_->total_timeout, started_);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head_), asio::buffer(request_.body)};
  for (int attempt = 0;; ++attempt) {
    conn_ = worker_->take(route_->key);
    while (conn_ != nullptr && Deadlines::clock::now() - conn_->idle_since > kCheckAfterIdle &&
           !conn_->still_open()) {
      conn_ = worker_->take(route_->key);
    }
    reused_ = conn_ != nullptr;
    if (!reused_) {
      if (auto failure = co_await connect()) {
        cancelled_ ? fail_cancelled() : fail(*failure);
        co_return error_;
      }
    }
    connected_ = true;
    std::size_t written = 0;
    error_code ec;
    // Most requests go out at once, without a coroutine's frame for the write.
    if (!conn_->write_now(request, written, ec)) ec = co_await conn_->write_all(request, written);
    if (!ec) break;
    if (stopped_by(ec)) co_return error_;
    // A reused connection the upstream had already closed took none of the request: it goes
    // once more, on a new connection. Anything else may have reached the upstream.
    if (reused_ && attempt == 0 && written == 0 &&
        (ec == asio::error::broken_pipe || ec == asio::error::connection_reset)) {
      log::upstream().info(
          "Upstream connection found closed before the request was written; sending it on a new "
          "connection (url={})",
          redact_url(request_.url));
      conn_.reset();
      continue;
    }
    fail(socket_failure(ec, FailureKind::Send));
    co_return error_;
  }
  // Sent, and never sent again: a long conversation's body need not wait for the answer's end.
  std::string().swap(request_.body);
  std::string().swap(head_);

  bool first = true;
  while (!parser_.head_done()) {
    if (parser_.error()) {
      Failure f(FailureKind::Receive, parser_.error()->reason);
      f.connected = true;
      fail(f);
      co_return error_;
    }
    if (request_.streamed) worker_->deadlines().arm(call_limit_, options_->total_timeout);
    const error_code ec = co_await fill(first);
    first = false;
    if (parser_.head_done()) break;
    if (parser_.error()) continue;
    if (stopped_by(ec)) co_return error_;
    if (received_ == 0 &&
        (ec == asio::error::eof || (reused_ && ec == asio::error::connection_reset))) {
      Failure f(FailureKind::GotNothing,
                reused_ ? std::string(kNotSentAgain) : "Empty reply from server");
      f.connected = true;
      fail(f);
      co_return error_;
    }
    if (ec == asio::error::eof) {
      parser_.feed_eof();
      if (parser_.head_done()) break;
      if (parser_.error()) continue;
    }
    if (ec) {
      fail(socket_failure(ec, FailureKind::Receive));
      co_return error_;
    }
  }
  head_done_ = true;
  if (request_.streamed) Deadlines::disarm(call_limit_);
  peak_buffered_ = std::max(peak_buffered_, body_.size());
  if (parser_.done()) finish();
  co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> HttpTransfer::connect() {
  const Url& url = route_->url;
  const auto& proxy = route_->proxy;
  const Url& hop = proxy ? proxy->url : url;
  conn_ = worker_->make_connection(route_->key);
  worker_->deadlines().arm(connect_limit_, options_->connect_timeout, started_);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (hop.ip_literal) {
    error_code ec;
    endpoints.emplace_back(asio::ip::make_address(hop.host, ec), hop.port);
  } else if (const auto* cached = worker_->cached_addresses(hop.host, hop.port)) {
    endpoints = *cached;
  } else {
    // getaddrinfo runs on the resolver's own thread, never on this worker's.
    resolver_.emplace(worker_->executor());
    auto [ec, results] =
        co_await resolver_->async_resolve(hop.host, std::to_string(hop.port), kTuple);
    resolver_.reset();
    if (timed_out_ != Limit::None) co_return timeout_failure();
    if (is_cancel(ec)) co_return cancelled();
    if (ec || results.empty()) {
      co_return Failure{
          FailureKind::Resolve,
          std::string(proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + hop.host};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    worker_->cache_addresses(hop.host, hop.port, endpoints);
  }

  // Every address in turn, within the one connect limit.
  error_code last;
  auto& socket = conn_->socket();
  bool open = false;
  auto protocol = asio::ip::tcp::v4();
  for (const auto& endpoint : endpoints) {
    protocol = endpoint.protocol();
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(endpoint, kTuple);
    if (!cec) {
      open = true;
      break;
    }
    last = cec;
    socket.close(ec);
    if (timed_out_ != Limit::None || is_cancel(cec)) break;
  }
  if (timed_out_ != Limit::None) co_return timeout_failure();
  if (is_cancel(last)) co_return cancelled();
  if (!open) {
    Failure f{FailureKind::Connect,
              fmt::format("Failed to connect to {} port {} after {} ms", hop.host, hop.port,
                          ms(Deadlines::clock::now() - started_))};
    f.os_errno = last.value();
    co_return f;
  }
  conn_->connected(protocol, options_->tcp_keepalive);

  if (proxy && url.https) {
    if (auto failure = co_await open_tunnel()) co_return failure;
  }
  if (url.https) {
    auto channel = std::make_unique<tls::Channel>(*tls_, worker_->sessions(), socket);
    const error_code ec = co_await channel->handshake(url.host, url.ip_literal, route_->session);
    if (timed_out_ != Limit::None) co_return timeout_failure();
    if (is_cancel(ec)) co_return cancelled();
    if (ec) co_return Failure(FailureKind::Tls, channel->failure());
    conn_->set_tls(std::move(channel));
  }
  Deadlines::disarm(connect_limit_);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> HttpTransfer::open_tunnel() {
  const std::string& origin = route_->origin;
  std::string connect = "CONNECT " + origin + " HTTP/1.1\r\nhost: " + origin + "\r\n";
  if (!route_->proxy->authorization.empty()) {
    connect += "proxy-authorization: " + route_->proxy->authorization + "\r\n";
  }
  connect += "\r\n";
  std::size_t written = 0;
  const std::array<asio::const_buffer, 1> out{asio::buffer(connect)};
  error_code ec = co_await conn_->write_all(out, written);
  if (timed_out_ != Limit::None) co_return timeout_failure();
  if (is_cancel(ec)) co_return cancelled();
  if (ec) co_return socket_failure(ec, FailureKind::Proxy);
  // The proxy's answer is a head alone. Nothing can follow it before the TLS ClientHello (a TLS
  // server speaks second), so it is read in pieces, and bytes behind it are the proxy's fault.
  std::string answer;
  char piece[1024];
  std::size_t end = std::string::npos;
  while (answer.size() < 16 * 1024 && end == std::string::npos) {
    auto [rec, n] = co_await conn_->read_some(piece, sizeof piece, answer.empty());
    if (timed_out_ != Limit::None) co_return timeout_failure();
    if (rec || n == 0) {
      if (is_cancel(rec)) co_return cancelled();
      co_return Failure(FailureKind::Proxy, "the proxy closed the connection during CONNECT");
    }
    answer.append(piece, n);
    end = answer.find("\r\n\r\n");
  }
  if (end == std::string::npos || end + 4 != answer.size()) {
    co_return Failure(FailureKind::Proxy, "the proxy's answer to CONNECT was not a head alone");
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view status = std::string_view(answer).substr(0, answer.find("\r\n"));
  const auto sp = status.find(' ');
  const std::string_view code = sp == std::string_view::npos ? "" : status.substr(sp + 1, 3);
  if (!status.starts_with("HTTP/1.") || code.size() != 3 || code[0] != '2') {
    co_return Failure{
        FailureKind::Proxy,
        fmt::format("CONNECT tunnel failed, response {}",
                    code.size() == 3 ? std::string(code) : std::string("unreadable"))};
  }
  co_return std::nullopt;
}

asio::awaitable<error_code> HttpTransfer::fill(bool expect_wait) {
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t step = request_.streamed ? kStreamRead : kWholeRead;
  if (cap_ - end_ < step / 2) {
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < step / 2) {
      // Only an unfinished head grows the buffer; the parser bounds it.
      const std::size_t cap = std::max(step, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
  }
  // A read that finds data on a plain connection takes no coroutine frame of its own.
  error_code ec;
  std::size_t n = 0;
  if (expect_wait || !conn_->read_now(buf_.get() + end_, cap_ - end_, n, ec)) {
    std::tie(ec, n) = co_await conn_->read_some(buf_.get() + end_, cap_ - end_, expect_wait);
  }
  if (n > 0) {
    end_ += n;
    received_ += n;
    feed();
  }
  co_return n > 0 ? error_code{} : (ec ? ec : error_code(asio::error::eof));
}

void HttpTransfer::feed() {
  while (begin_ < end_ && !parser_.done() && !parser_.error()) {
    const std::size_t used =
        parser_.feed(std::string_view(buf_.get() + begin_, end_ - begin_), body_);
    if (used == 0) break;
    begin_ += used;
  }
}

asio::awaitable<void> HttpTransfer::read_body() {
  if (parser_.done()) {
    finish();
    co_return;
  }
  if (request_.streamed) worker_->deadlines().arm(call_limit_, options_->total_timeout);
  const error_code ec = co_await fill(false);
  if (request_.streamed) Deadlines::disarm(call_limit_);
  peak_buffered_ = std::max(peak_buffered_, body_.size());
  if (parser_.error()) {
    const ParseError& pe = *parser_.error();
    Failure f(FailureKind::Receive, pe.reason);
    f.connected = f.after_head = true;
    f.decode = pe.decode;
    fail(f);
    co_return;
  }
  if (parser_.done()) {
    finish();
    co_return;
  }
  if (!ec || stopped_by(ec)) co_return;
  if (ec == asio::error::eof) {
    parser_.feed_eof();
    if (parser_.done() && !parser_.error()) {
      finish();
    } else {
      Failure f(FailureKind::Receive,
                parser_.error()
                    ? parser_.error()->reason
                    : std::string("the connection ended before the answer was complete"));
      f.connected = f.after_head = true;
      fail(f);
    }
  } else {
    fail(socket_failure(ec, FailureKind::Receive));
  }
}

asio::awaitable<Chunk> HttpTransfer::next() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!body_.empty()) {
      Chunk chunk{Chunk::Kind::Data, std::move(body_), {}};
      body_.clear();
      co_return chunk;
    }
    if (finished_) {
      if (error_) co_return Chunk{Chunk::Kind::Error, {}, *error_};
      co_return Chunk{};
    }
    co_await read_body();
  }
}

asio::awaitable<Result<std::string, TransportError>> HttpTransfer::read_all() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!finished_) co_await read_body();
  if (error_) co_return unexpected(*error_);
  std::string body = std::move(body_);
  body_.clear();
  co_return body;
}

Failure HttpTransfer::socket_failure(const error_code& ec, FailureKind kind) const {
  Failure f(kind);
  f.os_errno = ec.category() == boost::system::system_category() ? ec.value() : 0;
  if (f.os_errno == 0) f.detail = ec.message();
  f.connected = connected_;
  f.after_head = head_done_;
  if (conn_ != nullptr && conn_->tls() != nullptr && !conn_->tls()->failure().empty()) {
    f.detail = conn_->tls()->failure();
  }
  return f;
}

Failure HttpTransfer::timeout_failure() const {
  Failure f(FailureKind::Timeout);
  f.connected = connected_;
  f.after_head = head_done_;
  if (timed_out_ == Limit::Connect) {
    f.detail = fmt::format("Connection timed out after {} milliseconds",
                           ms(Deadlines::clock::now() - started_));
  } else if (request_.streamed) {
    const auto limit = ms(options_->total_timeout);
    f.detail = head_done_ ? fmt::format("no data for {} milliseconds", limit)
                          : fmt::format("no response for {} milliseconds", limit);
  } else {
    f.detail = fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                           ms(Deadlines::clock::now() - started_), received_);
  }
  return f;
}

void HttpTransfer::fail(const Failure& failure) {
  end_with(make_transport_error(failure, request_.url));
}

bool HttpTransfer::stopped_by(const error_code& ec) {
  if (timed_out_ != Limit::None) {
    fail(timeout_failure());
    return true;
  }
  if (is_cancel(ec)) {
    fail_cancelled();
    return true;
  }
  return false;
}

Failure HttpTransfer::cancelled() {
  cancelled_ = true;
  return Failure{};
}

void HttpTransfer::fail_cancelled() {
  end_with(cancelled_error(request_.url));
}

void HttpTransfer::end_with(TransportError error) {
  error_ = std::move(error);
  finished_ = true;
  body_.clear();
  Deadlines::disarm(connect_limit_);
  Deadlines::disarm(call_limit_);
  conn_.reset();
}

void HttpTransfer::finish() {
  finished_ = true;
  Deadlines::disarm(connect_limit_);
  Deadlines::disarm(call_limit_);
  if (conn_ == nullptr) return;
  // Bytes beyond the answer, or an answer that ends with the connection, leave nothing to reuse.
  if (parser_.keep_alive() && begin_ == end_ && !conn_->pending()) {
    worker_->give(std::move(conn_), options_->idle_timeout);
  }
  conn_.reset();
}

}  // namespace velmoran::upstream::detail
