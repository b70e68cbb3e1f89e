#include "session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "documents.hpp"
#include "script.hpp"

namespace fake {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Connection {
 public:
  Connection(tcp::socket socket, Recorder& recorder, int stream_events)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        recorder_(recorder),
        stream_events_(stream_events) {
    out_.reserve(1024);
    body_.reserve(1024);
  }

  asio::awaitable<void> run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto [hec, hn] = co_await http::async_read_header(socket_, buffer_, parser, use_tuple);
      if (hec) break;
      // libcurl waits for "100 Continue" before sending a large body.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
        if (wec) break;
      }
      auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, use_tuple);
      if (ec) break;
      Request& req = parser.get();
      keep_alive_ = req.keep_alive();
      if (!co_await handle(req) || !keep_alive_) break;
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ++recorder_.connections_closed;
  }

 private:
  // Returns false when the connection must end.
  asio::awaitable<bool> handle(Request& req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with("/_fake/")) co_return co_await control(req, path);

    ++recorder_.requests;
    ScriptReader reader;
    RecordedRequest record;
    const bool recording = recorder_.enabled();
    for (const auto& field : req) {
      std::string name = lower(field.name_string());
      if (name.starts_with("x-fake-")) {
        reader.apply_header(std::string_view(name).substr(7), field.value());
      }
      if (recording) record.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    reader.apply_body(req.body(), path);
    if (recording) {
      record.method = std::string(req.method_string());
      record.target = std::string(target);
      record.body = req.body();
      recorder_.record(std::move(record));
    }

    if (req.method() == http::verb::get && path == "/health") {
      body_ = R"({"status":"ok"})";
      co_return co_await respond(200, "application/json", {});
    }
    if (req.method() == http::verb::get) {
      body_.clear();
      append_error(api_for_path(path), body_, 404);
      co_return co_await respond(404, "application/json", {});
    }
    co_return co_await answer(reader.take());
  }

  asio::awaitable<bool> control(const Request& req, std::string_view path) {
    const auto method = req.method();
    if (path == "/_fake/requests" && method == http::verb::get) {
      body_ = recorder_.requests_json();
    } else if (path == "/_fake/requests" && method == http::verb::delete_) {
      recorder_.clear();
      body_ = R"({"cleared":true})";
    } else if (path == "/_fake/stats" && method == http::verb::get) {
      body_ = recorder_.stats_json();
    } else {
      body_.clear();
      append_error(Api::chat, body_, 404);
      co_return co_await respond(404, "application/json", {});
    }
    co_return co_await respond(200, "application/json", {});
  }

  asio::awaitable<bool> answer(Parsed parsed) {
    const Script& s = parsed.script;
    const RequestFacts& facts = parsed.facts;
    const Api api = facts.api;
    if (s.stall_ms > 0 && !co_await pause(s.stall_ms)) {
      ++recorder_.aborted_streams;  // the client left before the answer began
      co_return false;
    }

    Usage usage;
    if (s.usage) usage = {s.usage->first, s.usage->second};
    const bool with_usage = facts.include_usage || s.usage.has_value();
    body_.clear();
    if (s.context_400) {
      append_context_error(api, body_);
      co_return co_await respond(400, "application/json", s.headers);
    }
    const int status = s.status.value_or(200);
    // A script that names an answer wins over the tool loop.
    if (facts.tool_step && !s.tool_call && !s.body && !s.chunks && !s.stream && status < 400) {
      if (facts.stream) {
        co_return co_await stream(
            s, tool_step_events(api, facts.model, *facts.tool_step, with_usage, usage));
      }
      append_tool_step_completion(api, body_, facts.model, *facts.tool_step, usage);
      co_return co_await respond(status, "application/json", s.headers);
    }
    if (s.chunks) {
      EventStream raw;
      raw.head = std::move(*parsed.script.chunks);
      co_return co_await stream(s, raw);
    }
    if (s.stream || (facts.stream && !s.body && status < 400)) {
      co_return co_await stream(
          s, scripted_events(api, facts.model, s.stream.value_or(stream_events_), s.tool_call,
                             with_usage, usage));
    }
    if (s.body) {
      body_ = *s.body;
    } else if (status >= 400) {
      append_error(api, body_, status);
    } else {
      append_completion(api, body_, facts.model, s.tool_call, usage);
    }
    co_return co_await respond(status, "application/json", s.headers);
  }

  void append_head(int status, std::string_view content_type, const HeaderList& extra) {
    out_.clear();
    out_ += "HTTP/1.1 ";
    append_uint(out_, static_cast<std::uint64_t>(status < 0 ? 0 : status));
    out_ += ' ';
    out_ += http::obsolete_reason(static_cast<http::status>(status));
    out_ += "\r\n";
    if (!has_header(extra, "content-type")) {
      out_ += "content-type: ";
      out_ += content_type;
      out_ += "\r\n";
    }
    for (const auto& [name, value] : extra) {
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    if (!keep_alive_) out_ += "connection: close\r\n";
  }

  // Whole answer: head and `body_`.
  asio::awaitable<bool> respond(int status, std::string_view content_type,
                                const HeaderList& extra) {
    append_head(status, content_type, extra);
    out_ += "content-length: ";
    append_uint(out_, body_.size());
    out_ += "\r\n\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> stream(const Script& s, const EventStream& events) {
    HeaderList extra = s.headers;
    if (!has_header(extra, "cache-control")) extra.emplace_back("cache-control", "no-cache");
    append_head(s.status.value_or(200), "text/event-stream", extra);
    out_ += "transfer-encoding: chunked\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), use_tuple); ec) {
      ++recorder_.aborted_streams;
      co_return false;
    }

    std::size_t total = events.size();
    if (s.omit_final && total > 0) --total;
    int sent = 0;
    if (s.break_after && *s.break_after == 0) co_return break_off();
    for (std::size_t i = 0; i < total; ++i) {
      if (i > 0 && s.interval_ms > 0 && !co_await pause(s.interval_ms)) {
        ++recorder_.aborted_streams;
        co_return false;
      }
      body_.clear();
      events.append(body_, i);
      if (body_.empty()) continue;  // an empty chunk would end the chunked body
      if (!co_await write_chunk()) {
        ++recorder_.aborted_streams;
        co_return false;
      }
      if (s.break_after && ++sent == *s.break_after) co_return break_off();
    }
    static constexpr std::string_view kLast = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kLast), use_tuple);
    if (ec) ++recorder_.aborted_streams;
    co_return !ec;
  }

  asio::awaitable<bool> write_chunk() {
    char size_line[24];
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t size = body_.size();
    char* end = size_line + sizeof size_line;
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    do {
      *--p = kHex[size & 0xf];
      size >>= 4;
    } while (size != 0);
    std::array<asio::const_buffer, 3> buffers{asio::buffer(p, static_cast<std::size_t>(end - p)),
                                              asio::buffer(body_), asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return !ec;
  }

  // Ends the response mid-body: the peer sees the connection close without the last chunk.
  bool break_off() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return false;
  }

  // Waits `ms` milliseconds; returns false as soon as the peer closes the connection, so a
  // client that goes away is noticed even while nothing is being written.
  asio::awaitable<bool> pause(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    timer_.expires_at(deadline);
    auto [order, timer_ec, wait_ec] =
        co_await asio::experimental::make_parallel_group(
            timer_.async_wait(asio::deferred),
            socket_.async_wait(tcp::socket::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_tuple);
    if (order[0] == 0) co_return true;
    boost::system::error_code ec;
    if (wait_ec || socket_.available(ec) == 0 || ec) co_return false;
    // Bytes of a pipelined request are waiting: not a disconnect, sleep out the rest.
    timer_.expires_at(deadline);
    co_await timer_.async_wait(use_tuple);
    co_return true;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Recorder& recorder_;
  const int stream_events_;  // content events of a stream whose script names no count
  boost::beast::flat_buffer buffer_;
  std::string out_;
  std::string body_;
  bool keep_alive_ = true;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Recorder& recorder, int stream_events) {
  ++recorder.connections_opened;
  Connection connection(std::move(socket), recorder, stream_events);
  co_await connection.run();
}

}  // namespace fake
