/*
 * Reads from a new connection until its bytes settle the protocol, then moves the socket and the
 * unconsumed buffer into the matching session and runs it to its end. Throughout, one entry in the
 * worker's connection list stands for the connection, pointing first at the detector and then at
 * the session, so a drain or cut reaches whichever is in charge.
 */
#include "front/detect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "front/deadline.hpp"
#include "front/drain.hpp"
#include "front/http1_session.hpp"
#include "front/http2_session.hpp"
#include "front/limits.hpp"

namespace velmoran::front {
namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection whose protocol is not known yet. With nothing received it is idle, and a drain
// closes it; once bytes have come, its request is served and the session closes after it.
class Detecting final : public Drainable {
 public:
  Detecting(boost::asio::ip::tcp::socket& socket, const boost::beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer) {}
  void drain() override {
    // With bytes buffered this does nothing; hand_over passes the drain on to the session.
    if (buffer_.size() == 0) close(false);
  }
  void cut() override { close(true); }
  std::size_t requests_in_flight() const override { return buffer_.size() != 0 ? 1 : 0; }

 private:
  void close(bool reset) {
    boost::system::error_code ec;
    if (reset) socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }
  boost::asio::ip::tcp::socket& socket_;
  const boost::beast::flat_buffer& buffer_;
};

}  // namespace

Protocol detect_protocol(std::string_view first_bytes) {
  // Only the common length is compared: "PR" stays undecided, "PO" is HTTP/1 at its second byte,
  // and bytes after a full preface do not matter.
  const std::size_t n = std::min(first_bytes.size(), kPreface.size());
  if (first_bytes.substr(0, n) != kPreface.substr(0, n)) return Protocol::Http1;
  return n == kPreface.size() ? Protocol::Http2 : Protocol::Undecided;
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              limits::Connection conn_limits) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  // The first request head, detection included, must arrive within the head limit of accept.
  const auto head_deadline = Deadline::Clock::now() + conn_limits.head;
  boost::beast::flat_buffer buffer;
  Protocol protocol = Protocol::Undecided;
  Detecting detecting(socket, buffer);
  // Declared after the detector, so it unlinks before the detector is destroyed.
  Connections::Entry entry(socket.get_executor(), detecting);
  {
    // The callback refers to the local socket, so this scope must end, stopping the deadline,
    // before the socket is moved into a session.
    Deadline deadline(socket.get_executor(), [&socket] {
      boost::system::error_code ec;
      socket.close(ec);
    });
    deadline.set(head_deadline);
    while (protocol == Protocol::Undecided) {
      auto [ec, n] =
          co_await socket.async_read_some(buffer.prepare(16 * 1024), as_tuple(use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
      const auto data = buffer.cdata();
      protocol = detect_protocol({static_cast<const char*>(data.data()), data.size()});
    }
  }
  if (protocol == Protocol::Http2) {
    auto session = std::make_shared<Http2Session>(std::move(socket), std::move(buffer),
                                                  std::move(router), conn_limits);
    // Nothing suspends between the move of the socket and this call, so a drain on this thread
    // cannot reach the detector while it holds a moved-from socket.
    entry.hand_over(*session);
    co_await session->run();
  } else {
    // The absolute time point goes along, so detection uses up part of the head limit: after 4 s
    // of a 10 s limit, 6 s remain.
    Http1Session session(std::move(socket), std::move(buffer), std::move(router), head_deadline,
                         conn_limits);
    entry.hand_over(session);
    co_await session.run();
  }
}

}  // namespace velmoran::front
