// The outbound HTTP client: HTTP/1.1 over Asio on the calling thread's io_context, with a pool of
// kept connections per worker and origin, TLS, the environment's proxies, streamed bodies read as
// the consumer asks, and cancellation.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmoran::upstream {

namespace tls {
class Context;
}

// Header names in lower case, in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of connecting until the body has been read to its end (streams included).
  std::chrono::milliseconds total_timeout{120'000};
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  // Null: the process's own, verifying against the system's trust store.
  std::shared_ptr<const tls::Context> tls;
};

// A configured limit of `secs` whole seconds. Beyond a century it means "no practical limit" and
// is held there, so that no later conversion (nanoseconds for timers) can wrap round to a short
// limit.
inline std::chrono::milliseconds limit_from_secs(std::uint64_t secs) {
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCentury)));
}

struct TransportError {
  std::string message;              // display text
  std::vector<std::string> causes;  // underlying causes, the immediate one first
  std::string debug;                // full diagnostic rendering
  bool connect = false;             // the connection could not be established
  bool timeout = false;             // a time limit expired
  bool body = false;                // the body could not be read
  bool decode = false;              // the body could not be decoded
};

// The error's text, then each cause, joined by " → ".
std::string error_chain(const TransportError& e);

struct OutboundRequest {
  std::string url;
  Headers headers;  // the content type application/json is always sent
  std::string body;
  // The answer is read as a stream of small events: a small receive buffer is enough, which
  // matters when thousands of streams are open at once.
  bool streamed = false;
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;  // standard reason phrase for the status
  Headers headers;
};

struct Chunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;
  TransportError error;
};

// One call in flight. Destroying it aborts the call at once and frees its socket and buffers.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual const ResponseHead& head() const = 0;
  // The whole body.
  virtual boost::asio::awaitable<Result<std::string, TransportError>> read_all() = 0;
  // The next piece of the body as it arrives. While nobody asks, nothing is read: an unread answer
  // waits in the socket, so at most one small buffer is held per transfer.
  virtual boost::asio::awaitable<Chunk> next() = 0;
  // True when next() would answer without waiting.
  virtual bool ready() const = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails (with OpenSSL's text) when the TLS context cannot be built. Reads the proxy variables
  // of the environment, and logs the settings it cannot honour.
  static Result<std::shared_ptr<HttpClient>, std::string> create(ClientOptions options);

  // POSTs on the calling thread's worker; completes when the response head has arrived. Must be
  // awaited on an io_context run by one thread, and the transfer must not outlive that
  // io_context. Honours Asio cancellation: a cancelled call is aborted and answers "operation
  // cancelled" (the awaiting coroutine's throw_if_cancelled is turned off, never thrown through).
  virtual boost::asio::awaitable<Result<std::unique_ptr<Transfer>, TransportError>> post(
      OutboundRequest request) = 0;
  virtual const ClientOptions& options() const = 0;
};

}  // namespace velmoran::upstream
