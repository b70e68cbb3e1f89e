// One HTTP/2 connection (prior knowledge) on nghttp2: each complete request runs the shared router
// in its own coroutine on the connection's executor; streamed bodies flow through a bounded
// per-stream buffer that pauses the producer while the client (or flow control) is slow.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "front/deadline.hpp"
#include "front/drain.hpp"
#include "front/http_types.hpp"
#include "front/limits.hpp"

namespace velmoran::front {

class Router;

class Http2Session final : public std::enable_shared_from_this<Http2Session>, public Drainable {
 public:
  // `preface` holds the bytes read during protocol detection; they are fed to nghttp2 first.
  Http2Session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer preface,
               std::shared_ptr<const Router> router, limits::Connection conn_limits);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  boost::asio::awaitable<void> run();

  // The steps run() takes with the socket, for driving the protocol without one (tests,
  // fuzzing): start once; then, in any order, receive what the client sent and take what is
  // ready to go to it, while the executor runs the handlers; stop at the end.
  bool start();
  // False when the connection cannot go on: what take_output gives then ends with a GOAWAY.
  bool receive(const std::uint8_t* data, std::size_t n);
  // Appends the frames ready to go until `out` holds about `limit` bytes; false when the session
  // cannot produce them.
  bool take_output(std::string& out, std::size_t limit);
  // Neither side has anything more to say.
  bool finished() const;
  // Ends every stream and cancels its handler.
  void stop();

  // GOAWAY naming the last stream begun: those are served to their end, and the connection
  // closes after them (at once when none is open).
  void drain() override;
  void cut() override;
  std::size_t requests_in_flight() const override { return streams_.size(); }

 private:
  struct Stream;

  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  // Runs the handler's coroutine (or hands on the preset streamed answer) and submits its answer.
  boost::asio::awaitable<void> handle(std::shared_ptr<Stream> st,
                                      std::optional<boost::asio::awaitable<Response>> pending);
  boost::asio::awaitable<void> produce(std::shared_ptr<Stream> st);
  // Wakes the writer; it calls mem_send outside of every nghttp2 callback.
  void notify();
  void dispatch(const std::shared_ptr<Stream>& st);
  void reject(Stream& st, unsigned status);
  void submit(Stream& st, const Response& r, bool streamed);
  void close_socket();
  void submit_goaway();
  Stream* find(std::int32_t id);
  // The time by which the client must have moved `st` on (sent its request, taken its answer);
  // max when the stream waits on us, not on the client.
  void wait_for_client(Stream& st, Deadline::Clock::duration limit);
  void client_is_done(Stream& st);
  // Resets the streams whose client made no progress in time, then waits for the next.
  void expire_stalled();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                                std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame*, int, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer preface_;
  std::shared_ptr<const Router> router_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Complete requests met inside nghttp2_session_mem_recv; their handlers start once it returns.
  std::vector<std::shared_ptr<Stream>> complete_;
  boost::asio::steady_timer signal_;
  limits::Connection conn_limits_;
  Deadline idle_;
  Deadline write_deadline_;
  // Fires at the earliest time a stream's client must have moved on (stalled_at_).
  boost::asio::steady_timer stalled_;
  Deadline::Clock::time_point stalled_at_ = Deadline::Clock::time_point::max();
  std::string out_;
  std::vector<nghttp2_nv> nv_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> pending_resets_;  // stream, error code
  Response scratch_;
  bool settings_sent_ = false;
  bool preface_read_ = false;
  bool draining_ = false;
  bool reading_done_ = false;
  bool closed_ = false;
};

}  // namespace velmoran::front
