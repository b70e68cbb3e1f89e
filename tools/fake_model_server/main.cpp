// fake_model_server: a scriptable model server for end-to-end tests and benchmarks, answering chat
// completions, Anthropic Messages and OpenAI Responses (the path of each request names its API).
// Usage: fake_model_server --port P [--host 127.0.0.1] [--threads N] [--no-record]
//                          [--stream-events N]
// It prints "listening on PORT" once bound (port 0 picks a free port). --stream-events sets how
// many content events a streamed answer has when its request names no count (3): a request
// translated by a proxy into another API loses its "x_fake" script on the way.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recorder.hpp"
#include "session.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool port_given = false;
  int threads = 1;
  bool record = true;
  int stream_events = 3;
};

void usage() {
  std::fputs(
      "usage: fake_model_server --port P [--host 127.0.0.1] [--threads N] [--no-record]\n"
      "                         [--stream-events N]\n",
      stderr);
}

bool parse_number(std::string_view text, int& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    int n = 0;
    if (arg == "--port") {
      if (!parse_number(value(), n) || n < 0 || n > 65535) return false;
      options.port = static_cast<unsigned short>(n);
      options.port_given = true;
    } else if (arg == "--host") {
      options.host = std::string(value());
    } else if (arg == "--threads") {
      if (!parse_number(value(), n) || n < 1 || n > 256) return false;
      options.threads = n;
    } else if (arg == "--no-record") {
      options.record = false;
    } else if (arg == "--stream-events") {
      if (!parse_number(value(), n) || n < 0 || n > 1'000'000) return false;
      options.stream_events = n;
    } else {
      return false;
    }
  }
  return options.port_given;
}

void log_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "fake_model_server: connection failed: %s\n", ex.what());
  }
}

// Accepts on the first context and hands each connection to the next context in turn, so every
// worker thread owns its connections outright.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  fake::Recorder& recorder, int stream_events) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::size_t next = 0;
  for (;;) {
    asio::io_context& context = *contexts[next++ % contexts.size()];
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(context.get_executor()), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: back off briefly instead of spinning.
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(context, fake::serve_connection(std::move(socket), recorder, stream_events),
                   log_escaped);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  try {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < options.threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    fake::Recorder recorder(options.record);

    tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    tcp::acceptor acceptor(*contexts.front());
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    asio::co_spawn(*contexts.front(),
                   accept_loop(acceptor, contexts, recorder, options.stream_events), log_escaped);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < contexts.size(); ++i) {
      workers.emplace_back([&context = *contexts[i]] { context.run(); });
    }
    contexts.front()->run();
    for (auto& worker : workers) worker.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_model_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
