// A fire-and-forget TCP reachability check of an upstream, run after a failed stream connection so
// that an operator can tell a network problem from an API problem. It only logs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace velmoran::proxy {

// "host:port" of a base URL: its explicit port, else 443 for https and 80 for http.
std::string probe_target(std::string_view url);

// Starts the probe on `ex` and returns at once. The whole attempt (resolution and every connect)
// is limited to `limit`.
void probe_upstream(const boost::asio::any_io_executor& ex, std::string target,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmoran::proxy
