// Writing answers to a client socket: directly when the socket takes the bytes at once, as it
// mostly does. A completed asynchronous write is posted to the scheduler, which polls epoll once
// more before running it; a direct write needs no completion at all.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstddef>

namespace velmoran::front {

// One non-blocking send of as much of `bufs` as the socket takes now; false on an error other
// than a full send buffer.
template <class ConstBuffers>
bool write_now(boost::asio::ip::tcp::socket& socket, const ConstBuffers& bufs,
               std::size_t& written) {
  written = 0;
  std::array<iovec, 8> iov{};
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(bufs);
       it != boost::asio::buffer_sequence_end(bufs) && count < iov.size(); ++it) {
    const boost::asio::const_buffer b = *it;
    if (b.size() != 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
  }
  if (count == 0) return true;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = 0;
  do {
    n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    written = static_cast<std::size_t>(n);
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Writes all of `bufs`: at once when the socket takes them, else the rest asynchronously. False
// when the connection failed. `bufs` must stay valid until this returns.
template <class ConstBuffers>
boost::asio::awaitable<bool> write_all(boost::asio::ip::tcp::socket& socket,
                                       const ConstBuffers& bufs) {
  std::size_t written = 0;
  if (!write_now(socket, bufs, written)) co_return false;
  if (written == boost::asio::buffer_size(bufs)) co_return true;
  boost::beast::buffers_suffix<ConstBuffers> rest(bufs);
  rest.consume(written);
  auto [ec, n] = co_await boost::asio::async_write(
      socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace velmoran::front
