#include "front/http2_session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "front/cors.hpp"
#include "front/http_date.hpp"
#include "front/limits.hpp"
#include "front/router.hpp"
#include "front/socket_write.hpp"
#include "log/log.hpp"
#include "util/ascii.hpp"

namespace velmoran::front {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadSize = 16 * 1024;
// Frames are gathered up to this size before a write.
constexpr std::size_t kWriteBatch = 64 * 1024;

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Connection-specific fields are forbidden in HTTP/2 (RFC 9113 8.2.2); the length is ours to set.
bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

// Whether the answer to `req` carries a body (not for HEAD, 204, 304).
bool sends_body(const Request& req, unsigned status) {
  return req.method != "HEAD" && status_has_body(status);
}

bool has_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// nghttp2 takes a client that opens more streams than the limit it acknowledged for a broken
// peer and closes the connection (PROTOCOL_ERROR); RFC 9113 5.1.2 lets a server refuse just the
// streams beyond. So nghttp2 is given a far higher limit, which only a flood reaches, the session
// refuses the streams beyond the real one itself, and the client is told the real one: it is
// written into the first frame nghttp2 serialises, the SETTINGS submitted in start(), starting
// at `at`.
bool advertise_stream_limit(std::string& out, std::size_t at) {
  // Frame header: length (24 bits), type, flags, stream id; then 6-byte entries (RFC 9113 6.5.1).
  constexpr std::size_t kFrameHead = 9;
  constexpr std::size_t kEntry = 6;
  if (out.size() < at + kFrameHead) return false;
  auto* b = reinterpret_cast<unsigned char*>(out.data() + at);
  const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
  if (b[3] != NGHTTP2_SETTINGS || (b[4] & NGHTTP2_FLAG_ACK) != 0 || length % kEntry != 0 ||
      out.size() < at + kFrameHead + length) {
    return false;
  }
  for (std::size_t i = kFrameHead; i < kFrameHead + length; i += kEntry) {
    if (((b[i] << 8) | b[i + 1]) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    const std::uint32_t v = limits::kMaxConcurrentStreams;
    b[i + 2] = static_cast<unsigned char>(v >> 24);
    b[i + 3] = static_cast<unsigned char>(v >> 16);
    b[i + 4] = static_cast<unsigned char>(v >> 8);
    b[i + 5] = static_cast<unsigned char>(v);
    return true;
  }
  return false;
}

// The GOAWAY error for a connection nghttp2 stopped reading without saying goodbye itself.
std::uint32_t goaway_code(ssize_t receive_error) {
  switch (receive_error) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    default:
      return NGHTTP2_INTERNAL_ERROR;
  }
}

}  // namespace

struct Http2Session::Stream {
  Stream(std::int32_t i, const asio::any_io_executor& ex) : id(i), room(ex) {}

  std::int32_t id;
  Request req;
  std::uint64_t body_limit = 0;  // as it was when the stream began
  std::size_t header_bytes = 0;
  unsigned reject_status = 0;  // 431 or 413, decided while receiving
  bool remote_done = false;    // END_STREAM received
  bool dispatched = false;     // a response was submitted or a handler started
  bool closed = false;         // nghttp2 closed the stream
  bool reset_after_response = false;
  bool handler_running = false;
  asio::cancellation_signal cancel;

  // Response body: fixed (`body` views `owned` or a prebuilt response of the router) or streamed.
  std::string owned;
  std::string_view body;
  std::size_t offset = 0;
  bool streamed = false;
  std::unique_ptr<BodySource> source;
  std::optional<Response> preset;  // a synchronous route's streamed answer, sent by handle()
  std::string pending;             // streamed bytes waiting for nghttp2
  std::size_t pending_off = 0;
  bool eof = false;
  bool failed = false;
  bool deferred = false;
  asio::steady_timer room;  // cancelled when `pending` drains below the high-water mark
  // Set while the stream waits on its client: the rest of the request, or room to send.
  Deadline::Clock::time_point client_due = Deadline::Clock::time_point::max();
};

Http2Session::Http2Session(asio::ip::tcp::socket socket, boost::beast::flat_buffer preface,
                           std::shared_ptr<const Router> router, limits::Connection conn_limits)
    : socket_(std::move(socket)),
      preface_(std::move(preface)),
      router_(std::move(router)),
      signal_(socket_.get_executor()),
      conn_limits_(conn_limits),
      idle_(socket_.get_executor(),
            [this] {
              // Nothing open for the idle limit: say goodbye, then the writer closes.
              nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
              notify();
            }),
      write_deadline_(socket_.get_executor(), [this] { close_socket(); }),
      stalled_(socket_.get_executor()) {}

Http2Session::~Http2Session() {
  idle_.stop();
  write_deadline_.stop();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Closed streams are not kept for the priority tree, which nghttp2 would do up to its own
  // stream limit, the flood threshold: memory stays with the open streams.
  nghttp2_option_set_no_closed_streams(options, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  // The client is told kMaxConcurrentStreams (advertise_stream_limit).
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::kStreamFloodThreshold},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::kHeaderBytes)},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
         0;
}

asio::awaitable<void> Http2Session::run() {
  auto self = shared_from_this();
  if (!start()) {
    log::server().debug("HTTP/2 session set-up failed");
    close_socket();
    co_return;
  }
  idle_.set_after(conn_limits_.idle);
  co_await (reader() && writer());
  stop();
  close_socket();
}

void Http2Session::stop() {
  closed_ = true;
  idle_.stop();
  write_deadline_.stop();
  stalled_.cancel();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->handler_running) st->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
}

bool Http2Session::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void Http2Session::close_socket() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Http2Session::drain() {
  draining_ = true;
  // Before its preface is read the connection has begun no stream yet; the GOAWAY follows it.
  if (preface_read_) submit_goaway();
}

void Http2Session::submit_goaway() {
  if (closed_ || session_ == nullptr) return;
  // A stream the client opens after this one is not processed: it may retry it on a new
  // connection (RFC 9113 6.8).
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  notify();
}

void Http2Session::cut() {
  // A reset rather than a GOAWAY: the writer may be part-way through a frame.
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

void Http2Session::notify() {
  signal_.cancel();
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  std::vector<std::shared_ptr<Stream>> complete;
  complete.swap(complete_);
  if (rv < 0) {
    log::server().debug("HTTP/2 receive failed: {}", nghttp2_strerror(static_cast<int>(rv)));
    // nghttp2 stops reading a flood (CONTINUATION frames, queued acknowledgements) without a
    // word; the client still learns why the connection ends (RFC 9113 5.4.1).
    nghttp2_session_terminate_session(session_, goaway_code(rv));
    return false;
  }
  // Handlers start here, not in nghttp2's callbacks: a handler may run the upstream client at
  // once, and with it the code of other streams that were waiting on it.
  for (const auto& st : complete) {
    if (!st->closed) dispatch(st);
  }
  return true;
}

bool Http2Session::take_output(std::string& out, std::size_t limit) {
  for (const auto& [id, code] : pending_resets_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  pending_resets_.clear();
  const std::size_t begin = out.size();
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      log::server().debug("HTTP/2 send failed: {}", nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (!settings_sent_ && out.size() != begin) {
    settings_sent_ = true;
    if (!advertise_stream_limit(out, begin)) {
      log::server().error("HTTP/2 session did not begin with its SETTINGS frame");
      return false;
    }
  }
  return true;
}

asio::awaitable<void> Http2Session::reader() {
  const auto first = preface_.cdata();
  bool ok = receive(static_cast<const std::uint8_t*>(first.data()), first.size());
  preface_ = {};
  preface_read_ = true;
  if (ok && draining_) submit_goaway();
  notify();
  std::array<std::uint8_t, kReadSize> in;
  while (ok && !closed_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in), as_tuple(use_awaitable));
    if (ec) break;
    ok = receive(in.data(), n);
    notify();
    if (finished()) break;
  }
  reading_done_ = true;
  notify();
}

asio::awaitable<void> Http2Session::writer() {
  for (;;) {
    out_.clear();
    if (!take_output(out_, kWriteBatch)) {
      close_socket();
      co_return;
    }
    if (!out_.empty()) {
      write_deadline_.set_after(conn_limits_.io);
      const bool written = co_await write_all(socket_, asio::buffer(out_));
      write_deadline_.clear();
      if (!written) {
        close_socket();
        co_return;
      }
      // A full batch: more may follow at once for a fast reader, and the worker's other
      // connections get their turn in between.
      if (out_.size() >= kWriteBatch) co_await asio::post(socket_.get_executor(), use_awaitable);
      continue;
    }
    if (reading_done_ || finished()) {
      close_socket();
      co_return;
    }
    if (!pending_resets_.empty()) continue;  // queued while this batch was being packed
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(as_tuple(use_awaitable));
  }
}

void Http2Session::wait_for_client(Stream& st, Deadline::Clock::duration limit) {
  st.client_due = Deadline::Clock::now() + limit;
  if (st.client_due >= stalled_at_ || closed_) return;
  stalled_at_ = st.client_due;
  stalled_.expires_at(stalled_at_);  // an earlier wait ends with operation_aborted
  stalled_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->expire_stalled();
  });
}

void Http2Session::client_is_done(Stream& st) {
  st.client_due = Deadline::Clock::time_point::max();
}

void Http2Session::expire_stalled() {
  stalled_at_ = Deadline::Clock::time_point::max();
  if (closed_) return;
  const auto now = Deadline::Clock::now();
  Stream* next = nullptr;
  for (auto& [id, st] : streams_) {
    if (st->client_due <= now) {
      // A request that never completes, or a reader that never opens its window, must not hold
      // the stream (and its handler, its upstream call and its buffer) for ever.
      client_is_done(*st);
      log::server().debug("HTTP/2 stream {} reset: no progress from the client in time", id);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    } else if (next == nullptr || st->client_due < next->client_due) {
      next = st.get();
    }
  }
  if (next != nullptr && next->client_due != Deadline::Clock::time_point::max()) {
    wait_for_client(*next, next->client_due - Deadline::Clock::now());
  }
  notify();
}

Http2Session::Stream* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (self->streams_.size() >= limits::kMaxConcurrentStreams) {
    // Beyond the limit the client was given: this stream alone is refused, and the client may
    // retry it (RFC 9113 5.1.2). Its frames are ignored until the reset has gone.
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto st = std::make_shared<Stream>(frame->hd.stream_id, self->socket_.get_executor());
  st->req.http2 = true;
  st->body_limit = self->conn_limits_.body_limit();
  // The request head must be complete within the head limit: slowloris.
  self->wait_for_client(*st, self->conn_limits_.head);
  self->streams_.emplace(frame->hd.stream_id, std::move(st));
  self->idle_.clear();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  // Trailer fields are not merged into the request's header fields (RFC 9110 6.5.1).
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* st = self->find(frame->hd.stream_id);
  if (st == nullptr || st->reject_status != 0) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > limits::kHeaderBytes || st->req.headers.size() >= limits::kHeaderFields) {
    st->reject_status = 431;
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      st->req.method.assign(v);
    } else if (n == ":path") {
      st->req.target.assign(v);
      st->req.path.assign(v.substr(0, v.find('?')));
    }
    return 0;
  }
  // nghttp2 has already rejected upper-case names (RFC 9113 8.2.1).
  st->req.headers.emplace_back(std::string(n), std::string(v));
  if (n == "content-length") {
    std::uint64_t len = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), len);
    if (res.ec == std::errc() && len > st->body_limit) st->reject_status = 413;
  }
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = it->second;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) st->remote_done = true;
  if (st->dispatched) return 0;
  if (st->reject_status != 0) {
    self->reject(*st, st->reject_status);
  } else if (st->remote_done) {
    st->dispatched = true;  // the rest of its frames are ignored; receive() starts the handler
    self->complete_.push_back(std::move(st));
  } else {
    // Head complete, body to come: each part of it must follow within the I/O limit.
    self->wait_for_client(*st, self->conn_limits_.io);
  }
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  Stream* st = self->find(stream_id);
  if (st == nullptr || st->dispatched) return 0;
  if (st->req.body.size() + len > st->body_limit) {
    self->reject(*st, 413);
    return 0;
  }
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  self->wait_for_client(*st, self->conn_limits_.io);
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                  void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> st = std::move(it->second);
  self->streams_.erase(it);
  st->closed = true;
  if (st->handler_running) {
    // Cancelling may run arbitrary completion code; keep it out of nghttp2's callback.
    asio::post(self->socket_.get_executor(),
               [st] { st->cancel.emit(asio::cancellation_type::terminal); });
  }
  if (self->streams_.empty()) self->idle_.set_after(self->conn_limits_.idle);
  return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  Stream* st = self->find(frame->hd.stream_id);
  // Answered before the request ended (413, 431): release the client from sending the rest
  // (RFC 9113 8.1). Submitted by the writer, outside this callback.
  if (st != nullptr && st->reset_after_response && !st->remote_done) {
    self->pending_resets_.emplace_back(st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Session::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                                    void* user) {
  // A head nghttp2 cannot send (a header block beyond its limit, say) would leave the client
  // waiting on a stream that never answers.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Http2Session*>(user);
  log::server().debug("HTTP/2 stream {} reset: its head could not be sent: {}", frame->hd.stream_id,
                      nghttp2_strerror(error));
  self->pending_resets_.emplace_back(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  if (Stream* st = self->find(frame->hd.stream_id)) self->client_is_done(*st);
  return 0;
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto* st = static_cast<Stream*>(source->ptr);
  // Flow control let bytes through: the client is reading. What is left must follow in time.
  self->wait_for_client(*st, self->conn_limits_.io);
  if (!st->streamed) {
    const std::size_t n = std::min(length, st->body.size() - st->offset);
    std::memcpy(buf, st->body.data() + st->offset, n);
    st->offset += n;
    if (st->offset == st->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      self->client_is_done(*st);
    }
    return static_cast<ssize_t>(n);
  }
  const std::size_t avail = st->pending.size() - st->pending_off;
  if (avail == 0) {
    self->client_is_done(*st);  // done, failed or waiting for the producer: not on the client
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Resets the stream with INTERNAL_ERROR after the data already produced.
    if (st->failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, st->pending.data() + st->pending_off, n);
  st->pending_off += n;
  if (st->pending_off == st->pending.size()) {
    st->pending.clear();
    st->pending_off = 0;
    if (st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self->client_is_done(*st);
  }
  if (avail - n < limits::kStreamHighWater) st->room.cancel();
  return static_cast<ssize_t>(n);
}

void Http2Session::reject(Stream& st, unsigned status) {
  st.dispatched = true;
  st.reset_after_response = true;
  st.req.body.clear();
  Response r;
  if (status == 413) {
    r = Response::body_too_large(st.body_limit);
    cors::decorate(r);
  } else {
    r = Response::empty(status);
  }
  st.owned = std::move(r.body);
  st.body = st.owned;
  submit(st, r, false);
}

void Http2Session::submit(Stream& st, const Response& r, bool streamed) {
  char status[8];
  const auto res = std::to_chars(status, status + sizeof status, r.status);
  char length[24];
  const auto len_end = std::to_chars(length, length + sizeof length, st.body.size()).ptr;
  std::vector<std::string> lowered;  // only for handler headers that are not lower case yet
  lowered.reserve(r.headers.size());
  nv_.clear();
  nv_.push_back(
      make_nv(":status", std::string_view(status, static_cast<std::size_t>(res.ptr - status))));
  bool has_date = false;
  for (const auto& [name, value] : r.headers) {
    std::string_view n = name;
    if (has_upper(n)) {
      std::string& l = lowered.emplace_back(name);
      std::transform(l.begin(), l.end(), l.begin(), ascii_lower);
      n = l;
    }
    if (is_connection_header(n)) continue;
    if (n == "date") has_date = true;
    nv_.push_back(make_nv(n, value));
  }
  if (r.cross_origin) {
    cors::fields([this](std::string_view name, std::string_view value) {
      nv_.push_back(make_nv(name, value));
    });
  }
  if (!has_date) nv_.push_back(make_nv("date", http_date()));
  if (!streamed && status_has_body(r.status)) {
    nv_.push_back(make_nv("content-length",
                          std::string_view(length, static_cast<std::size_t>(len_end - length))));
  }
  st.streamed = streamed;
  const bool has_body = sends_body(st.req, r.status) && (streamed || !st.body.empty());
  nghttp2_data_provider provider;
  provider.source.ptr = &st;
  provider.read_callback = read_body;
  // The head and any body are the client's to take now.
  wait_for_client(st, conn_limits_.io);
  const int rv = nghttp2_submit_response(session_, st.id, nv_.data(), nv_.size(),
                                         has_body ? &provider : nullptr);
  if (rv != 0) {
    log::server().debug("HTTP/2 response submit failed: {}", nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::dispatch(const std::shared_ptr<Stream>& st) {
  st->dispatched = true;
  client_is_done(*st);  // the handler has the request; the client waits on us now
  auto dispatched = router_->dispatch(st->req, scratch_);
  const Response* ready = dispatched.ready;
  if (ready != nullptr && !ready->stream) {
    if (ready == &scratch_) {
      st->owned = std::move(scratch_.body);
      st->body = st->owned;
    } else {
      st->body = ready->body;  // prebuilt and owned by the router for the session's life
    }
    submit(*st, *ready, false);
    scratch_ = Response{};
    return;
  }
  st->handler_running = true;
  if (ready != nullptr) {
    st->preset = std::move(scratch_);
    scratch_ = Response{};
  }
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), handle(st, std::move(dispatched.pending)),
                 asio::bind_cancellation_slot(st->cancel.slot(), [self, st](std::exception_ptr e) {
                   st->handler_running = false;
                   st->source.reset();
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& ex) {
                     if (ex.code() != asio::error::operation_aborted) {
                       log::server().debug("HTTP/2 handler failed: {}", ex.what());
                     }
                   } catch (const std::exception& ex) {
                     log::server().error("HTTP/2 handler failed: {}", ex.what());
                   }
                 }));
}

asio::awaitable<void> Http2Session::handle(std::shared_ptr<Stream> st,
                                           std::optional<asio::awaitable<Response>> pending) {
  if (st->closed || closed_) co_return;
  Response resp;
  if (st->preset) {
    resp = std::move(*st->preset);
    st->preset.reset();
  } else {
    resp = co_await std::move(*pending);
    Router::finish(resp);
  }
  // The answer owns all it needs: a long stream does not keep the client's body alive.
  std::string().swap(st->req.body);
  if (st->closed || closed_) co_return;
  if (!resp.stream) {
    st->owned = std::move(resp.body);
    st->body = st->owned;
    submit(*st, resp, false);
    notify();
    co_return;
  }
  st->source = std::move(resp.stream);
  submit(*st, resp, true);
  notify();
  if (!sends_body(st->req, resp.status)) {
    st->source.reset();
    co_return;
  }
  co_await produce(st);
}

asio::awaitable<void> Http2Session::produce(std::shared_ptr<Stream> st) {
  for (;;) {
    while (st->pending.size() - st->pending_off >= limits::kStreamHighWater) {
      st->room.expires_at(asio::steady_timer::time_point::max());
      co_await st->room.async_wait(as_tuple(use_awaitable));
      if (st->closed || closed_) co_return;
    }
    BodyChunk chunk = co_await st->source->next();
    if (st->closed || closed_) co_return;
    switch (chunk.kind) {
      case BodyChunk::Kind::Data:
        if (st->pending_off != 0) {
          st->pending.erase(0, st->pending_off);
          st->pending_off = 0;
        }
        st->pending += chunk.data;
        break;
      case BodyChunk::Kind::End:
        st->eof = true;
        break;
      case BodyChunk::Kind::Error:
        st->failed = true;
        break;
    }
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
    if (st->client_due == Deadline::Clock::time_point::max()) wait_for_client(*st, conn_limits_.io);
    notify();
    if (chunk.kind != BodyChunk::Kind::Data) break;
  }
  st->source.reset();
}

}  // namespace velmoran::front
