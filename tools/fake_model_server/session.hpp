// One HTTP/1.1 connection of the fake model server: keep-alive request loop, scripted answers,
// control endpoints under /_fake/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "recorder.hpp"

namespace fake {

// `stream_events`: the content events of a streamed answer whose script names no count.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Recorder& recorder, int stream_events);

}  // namespace fake
