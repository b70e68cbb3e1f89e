// One HTTP/1.1 connection of the fake model server: keep-alive request loop, scripted answers,
// control endpoints under /_fake/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "recorder.hpp"

namespace fake {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Recorder& recorder);

}  // namespace fake
