#include "front/http1_session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <optional>

#include "front/cors.hpp"
#include "front/http_date.hpp"
#include "front/limits.hpp"
#include "front/request_parser.hpp"
#include "front/router.hpp"
#include "front/socket_write.hpp"
#include "log/log.hpp"

namespace velmoran::front {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::string_view_literals;

constexpr std::size_t kHeadReadSize = 16 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
// How long a rejected client may keep sending before the socket is closed under it; closing with
// unread data would reset the connection and could destroy the answer in flight (RFC 9112 9.6).
constexpr std::chrono::seconds kLingerTimeout{2};

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_framing_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" ||
         name == "keep-alive";
}

Response rejection(boost::system::error_code ec, bool head_done, std::uint64_t body_limit) {
  if (ec == http::error::header_limit) return Response::empty(431);
  if (ec == RequestError::unknown_length) return Response::empty(400);
  if (ec == RequestError::unsupported_coding) return Response::empty(501);
  Response r;
  if (ec == http::error::body_limit) {
    r = Response::body_too_large(body_limit);
  } else if (head_done) {
    r = Response::text(400, "Failed to buffer the request body: " + ec.message());
  } else {
    return Response::empty(400);
  }
  // The body extractor answers inside the cross-origin layer.
  cors::decorate(r);
  return r;
}

struct ClientWatch {
  asio::cancellation_signal signal;
  bool done = false;
  bool gone = false;
  char byte = 0;
};

// A peeking receive watches the client: the end of the stream or an error means it left, and
// `watch` is signalled. Readable data is a pipelined request: the client is still there, and the
// watch ends.
void watch_client(asio::ip::tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
  socket.async_receive(asio::buffer(&watch->byte, 1), asio::socket_base::message_peek,
                       [watch](const boost::system::error_code& ec, std::size_t n) {
                         if (watch->done || ec == asio::error::operation_aborted || (!ec && n != 0))
                           return;
                         watch->gone = true;
                         watch->signal.emit(asio::cancellation_type::all);
                       });
}

// Watches begin only once a call has run for kWatchDelay: most calls to a nearby model end
// sooner, and a watch costs a system call and a completion on every request. One timer per worker
// starts the watches of the calls that run longer, so a departure is still noticed within the
// delay. Entries live in the watching coroutine's frame and unlink themselves.
class DeferredWatches final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWatchDelay = std::chrono::milliseconds(5);
  static inline asio::execution_context::id id;

  class Entry {
   public:
    Entry(asio::ip::tcp::socket& socket, std::shared_ptr<ClientWatch> watch)
        : socket_(socket), watch_(std::move(watch)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (owner_ != nullptr) owner_->remove(*this);
    }

    // True while the watch has not begun.
    bool queued() const { return owner_ != nullptr; }

   private:
    friend class DeferredWatches;
    asio::ip::tcp::socket& socket_;
    std::shared_ptr<ClientWatch> watch_;
    Clock::time_point due_{};
    DeferredWatches* owner_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  explicit DeferredWatches(asio::execution_context& ctx) : service(ctx) {}

  static DeferredWatches& of(asio::ip::tcp::socket& socket) {
    return asio::use_service<DeferredWatches>(
        asio::query(socket.get_executor(), asio::execution::context));
  }

  void add(Entry& e) {
    e.due_ = Clock::now() + kWatchDelay;
    e.owner_ = this;
    e.prev_ = tail_;
    if (tail_ != nullptr) {
      tail_->next_ = &e;
    } else {
      head_ = &e;
    }
    tail_ = &e;
    if (!armed_) arm(e.socket_.get_executor(), e.due_);
  }

 private:
  void remove(Entry& e) {
    (e.prev_ != nullptr ? e.prev_->next_ : head_) = e.next_;
    (e.next_ != nullptr ? e.next_->prev_ : tail_) = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.owner_ = nullptr;
  }

  void arm(const asio::any_io_executor& ex, Clock::time_point t) {
    if (!timer_) timer_.emplace(ex);
    armed_ = true;
    timer_->expires_at(t);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      armed_ = false;
      // Entries are added in order of their due time.
      const auto now = Clock::now();
      while (head_ != nullptr && head_->due_ <= now) {
        Entry& e = *head_;
        remove(e);
        watch_client(e.socket_, e.watch_);
      }
      if (head_ != nullptr) arm(timer_->get_executor(), head_->due_);
    });
  }

  void shutdown() override {
    while (head_ != nullptr) remove(*head_);
    timer_.reset();
  }

  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// Counts the calls of this worker's sessions that wait for an answer or are sending it.
class CallInFlight {
 public:
  CallInFlight() { ++count_; }
  ~CallInFlight() { --count_; }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
  static std::size_t count() { return count_; }

 private:
  static inline thread_local std::size_t count_ = 0;  // a worker's sessions stay on its thread
};

// Runs `op` while the client is watched: a client that leaves cancels `op`, and the result is
// then nullopt. A plain operation rather than a second coroutine, so `op`'s result is used as soon
// as it is ready, without waiting for the watch.
template <class T>
asio::awaitable<std::optional<T>> while_watching(asio::ip::tcp::socket& socket,
                                                 asio::awaitable<T> op) {
  auto watch = std::make_shared<ClientWatch>();
  DeferredWatches::Entry pending(socket, watch);
  DeferredWatches::of(socket).add(pending);
  auto [error, result] = co_await asio::co_spawn(
      socket.get_executor(), std::move(op),
      asio::bind_cancellation_slot(watch->signal.slot(), as_tuple(use_awaitable)));
  watch->done = true;
  if (watch->gone) co_return std::nullopt;
  // A watch not yet begun goes with `pending`; a running one is ended here (nothing else waits
  // on this socket between operations of one session).
  if (!pending.queued()) {
    boost::system::error_code ec;
    socket.cancel(ec);
  }
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(result));
}

}  // namespace

Http1Session::Http1Session(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                           std::shared_ptr<const Router> router,
                           Deadline::Clock::time_point head_deadline,
                           limits::Connection conn_limits)
    : socket_(std::move(socket)),
      buffer_(std::move(buffer)),
      router_(std::move(router)),
      deadline_(socket_.get_executor(), [this] { close(); }),
      first_head_deadline_(head_deadline),
      conn_limits_(conn_limits) {}

// Keeps a small body buffer for reuse, but does not pin a large one to the connection.
void Http1Session::release_large_body() {
  if (request_.body.capacity() > kBodyReadSize) std::string().swap(request_.body);
}

bool Http1Session::sends_body(const Response& r) const {
  return !head_only_ && status_has_body(r.status);
}

void Http1Session::drain() {
  draining_ = true;
  keep_alive_ = false;
  if (waiting_) close();
}

void Http1Session::cut() {
  // A reset, so that not even a body framed by the end of the connection looks complete.
  reset_on_close_ = true;
  close();
}

void Http1Session::close() {
  boost::system::error_code ec;
  if (reset_on_close_) {
    // No FIN first: closing with a zero linger time sends a reset.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  socket_.close(ec);
}

asio::awaitable<void> Http1Session::run() {
  bool first = true;
  for (;;) {
    request_.method.clear();
    request_.target.clear();
    request_.path.clear();
    request_.headers.clear();
    release_large_body();
    request_.body.clear();

    const ReadResult rr =
        co_await read_request(first ? first_head_deadline_ : Deadline::Clock::time_point::min());
    first = false;
    if (rr != ReadResult::Request) break;

    bool ok = false;
    auto dispatched = router_->dispatch(request_, scratch_);
    const Response* ready = dispatched.ready;
    if (ready != nullptr && !ready->stream) {
      ok = co_await send(*ready);
    } else if (ready != nullptr) {
      ok = co_await send_stream(scratch_);
    } else {
      const CallInFlight call;
      deadline_.clear();
      // An answer may take minutes to finish; the read buffer is not needed meanwhile.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      std::optional<Response> answer =
          co_await while_watching(socket_, std::move(*dispatched.pending));
      if (!answer) break;
      // The answer owns all it needs: a long stream does not keep the client's body alive.
      release_large_body();
      Response& resp = *answer;
      Router::finish(resp);
      if (resp.stream) {
        ok = co_await send_stream(resp);
      } else {
        ok = co_await send(resp);
      }
    }
    scratch_ = Response{};
    in_request_ = false;
    if (!ok || !keep_alive_) break;
    // Alone, read the next request at once. While other calls are in flight, let their ready
    // work run first: this client's next request has then mostly arrived, and is read without
    // a failed attempt and a wait for it.
    if (CallInFlight::count() != 0 && buffer_.size() == 0) {
      co_await asio::post(socket_.get_executor(), use_awaitable);
    }
  }
  deadline_.stop();
  close();
}

asio::awaitable<Http1Session::ReadResult> Http1Session::read_request(
    Deadline::Clock::time_point first_deadline) {
  bool started = buffer_.size() != 0;
  if (first_deadline != Deadline::Clock::time_point::min()) {
    started = true;
    deadline_.set(first_deadline);
  } else if (started) {
    deadline_.set_after(conn_limits_.head);
  } else {
    deadline_.set_after(conn_limits_.idle);
  }
  in_request_ = started;
  if (!started) {
    // Draining: a next request is not waited for.
    if (draining_) co_return ReadResult::Closed;
    waiting_ = true;
    auto [ec, n] =
        co_await socket_.async_read_some(buffer_.prepare(kHeadReadSize), as_tuple(use_awaitable));
    waiting_ = false;
    if (ec) co_return ReadResult::Closed;
    buffer_.commit(n);
    in_request_ = true;
    deadline_.set_after(conn_limits_.head);
  }
  // The limit as it is when the request's first bytes arrive.
  const std::uint64_t body_limit = conn_limits_.body_limit();
  RequestParser parser(request_, body_limit);
  bool head_done = false;
  for (;;) {
    if (buffer_.size() != 0) {
      boost::system::error_code ec;
      const std::size_t n = parser.feed(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        keep_alive_ = false;
        version_ = 11;
        head_only_ = false;
        co_await reject(rejection(ec, parser.is_header_done(), body_limit));
        co_return ReadResult::Rejected;
      }
      if (parser.is_done()) {
        version_ = parser.version();
        keep_alive_ = parser.keep_alive() && !draining_;
        head_only_ = request_.method == "HEAD";
        co_return ReadResult::Request;
      }
      if (!head_done && parser.is_header_done()) {
        head_done = true;
        if (parser.expect_continue() && parser.version() >= 11) {
          const bool sent = co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n");
          if (!sent) co_return ReadResult::Closed;
        }
      }
      if (n != 0 && buffer_.size() != 0) continue;
    }
    if (head_done) deadline_.set_after(conn_limits_.io);
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(head_done ? kBodyReadSize : kHeadReadSize), as_tuple(use_awaitable));
    if (ec) co_return ReadResult::Closed;
    buffer_.commit(n);
  }
}

void Http1Session::write_head(const Response& r, bool chunked) {
  out_.clear();
  out_ += "HTTP/1.1 "sv;
  append_number(out_, r.status);
  out_ += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(r.status));
  out_.append(reason.data(), reason.size());
  out_ += "\r\n"sv;
  const auto field = [this](std::string_view name, std::string_view value) {
    out_ += name;
    out_ += ": "sv;
    out_ += value;
    out_ += "\r\n"sv;
  };
  bool has_date = false;
  for (const auto& [name, value] : r.headers) {
    if (is_framing_header(name)) continue;
    if (name == "date") has_date = true;
    field(name, value);
  }
  if (r.cross_origin) cors::fields(field);
  if (!has_date) {
    out_ += "date: "sv;
    out_ += http_date();
    out_ += "\r\n"sv;
  }
  // Nothing frames a body that must not exist (a HEAD answer keeps the framing of its GET).
  if (status_has_body(r.status)) {
    if (chunked) {
      out_ += "transfer-encoding: chunked\r\n"sv;
    } else if (!r.stream) {
      out_ += "content-length: "sv;
      append_number(out_, r.body.size());
      out_ += "\r\n"sv;
    }
  }
  if (!keep_alive_) {
    out_ += "connection: close\r\n"sv;
  } else if (version_ == 10) {
    out_ += "connection: keep-alive\r\n"sv;
  }
  out_ += "\r\n"sv;
}

asio::awaitable<bool> Http1Session::write_raw(std::string_view bytes) {
  deadline_.set_after(conn_limits_.io);
  co_return co_await write_all(socket_, asio::buffer(bytes.data(), bytes.size()));
}

asio::awaitable<bool> Http1Session::send(const Response& r) {
  write_head(r, false);
  deadline_.set_after(conn_limits_.io);
  const std::array<asio::const_buffer, 2> bufs{
      asio::buffer(out_), sends_body(r) ? asio::buffer(r.body) : asio::const_buffer()};
  co_return co_await write_all(socket_, bufs);
}

asio::awaitable<bool> Http1Session::send_stream(Response& r) {
  const bool no_body = !sends_body(r);
  // HTTP/1.0 has no chunked coding: the end of the body is the end of the connection.
  const bool chunked = version_ >= 11;
  if (!chunked && !no_body) keep_alive_ = false;
  write_head(r, chunked);
  // A head whose first chunk is already here travels with it: one write, and the first event
  // reaches the client sooner. Otherwise the head goes at once.
  if (no_body || !r.stream->ready()) {
    const bool written = co_await write_raw(out_);
    out_.clear();
    if (!written || no_body) {
      r.stream.reset();
      co_return written;
    }
  }
  // One watch for the whole body, not one per chunk: a model may take long between chunks, and a
  // client that leaves meanwhile ends the producer.
  const std::optional<bool> relayed =
      co_await while_watching(socket_, relay_body(*r.stream, chunked));
  r.stream.reset();
  co_return relayed.value_or(false);
}

asio::awaitable<bool> Http1Session::relay_body(BodySource& source, bool chunked) {
  // out_ holds the head while it has not been written: it goes before the first bytes.
  for (;;) {
    deadline_.clear();
    BodyChunk chunk = co_await source.next();
    if (chunk.kind == BodyChunk::Kind::Data && chunk.data.empty()) continue;
    deadline_.set_after(conn_limits_.io);
    char size_line[24];
    std::size_t size_len = 0;
    std::string_view tail;
    switch (chunk.kind) {
      case BodyChunk::Kind::Data:
        if (chunked) {
          auto res = std::to_chars(size_line, size_line + 16, chunk.data.size(), 16);
          *res.ptr++ = '\r';
          *res.ptr++ = '\n';
          size_len = static_cast<std::size_t>(res.ptr - size_line);
          tail = "\r\n";
        }
        break;
      case BodyChunk::Kind::End:
        if (chunked) tail = "0\r\n\r\n";
        break;
      case BodyChunk::Kind::Error:
        // No last chunk: the client must see a truncated body, not a clean end. Without chunked
        // coding the end of the connection ends the body, so only a reset says it is cut short.
        if (!chunked) reset_on_close_ = true;
        break;
    }
    const std::array<asio::const_buffer, 4> bufs{asio::buffer(out_),
                                                 asio::buffer(size_line, size_len),
                                                 asio::buffer(chunk.data), asio::buffer(tail)};
    const bool written = co_await write_all(socket_, bufs);
    out_.clear();
    if (!written) co_return false;
    // Without chunked coding only the end of the connection ends the body.
    if (chunk.kind == BodyChunk::Kind::End) co_return chunked;
    if (chunk.kind == BodyChunk::Kind::Error) co_return false;
  }
}

asio::awaitable<void> Http1Session::reject(Response r) {
  const bool sent = co_await send(r);
  if (sent) co_await lingering_close();
}

asio::awaitable<void> Http1Session::lingering_close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  deadline_.set_after(kLingerTimeout);
  char sink[16 * 1024];
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (rec) break;
  }
}

}  // namespace velmoran::front
