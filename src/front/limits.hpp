// Bounds on what a client may send and how long it may take, shared by both protocol sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmoran::front::limits {

// Every request body, whatever the route (the chat body extractor relies on it), unless
// server.max_body_bytes says otherwise.
inline constexpr std::uint64_t kBodyBytes = 2 * 1024 * 1024;
// Request head: HTTP/1.1 bytes up to the blank line; HTTP/2 decoded header list (RFC 9113 6.5.2
// sizing: name + value + 32 per field).
inline constexpr std::size_t kHeaderBytes = 16 * 1024;
inline constexpr std::size_t kHeaderFields = 100;
// HTTP/1.1 chunked body: a chunk-size line with its extensions, and the last chunk line with the
// trailer section, bounded like a head; without a bound, a line that never ends would be kept
// whole, however long, while its bytes keep arriving.
inline constexpr std::size_t kChunkLineBytes = kHeaderBytes;
inline constexpr std::size_t kTrailerBytes = kHeaderBytes;
// A request head must be complete this long after its first byte (or after accept): slowloris.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A keep-alive connection with nothing in flight is closed after this.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// No progress reading a body or writing a response for this long closes the connection.
inline constexpr std::chrono::seconds kIoTimeout{60};
// The limits as a connection applies them: the body limit comes from server.max_body_bytes, and
// tests shorten the times.
struct Connection {
  std::chrono::steady_clock::duration head = kHeadTimeout;
  std::chrono::steady_clock::duration idle = kIdleTimeout;
  std::chrono::steady_clock::duration io = kIoTimeout;
  std::uint64_t body_bytes = kBodyBytes;
  // When set (by the listener), the body limit as last set while serving: read by each request as
  // it begins, in place of body_bytes.
  std::shared_ptr<const std::atomic<std::uint64_t>> live_body_bytes;

  std::uint64_t body_limit() const {
    return live_body_bytes ? live_body_bytes->load(std::memory_order_relaxed) : body_bytes;
  }
};
// HTTP/2 streams a client may open at once (SETTINGS_MAX_CONCURRENT_STREAMS); each one beyond is
// refused (RST_STREAM REFUSED_STREAM, RFC 9113 5.1.2) and the rest of the connection carries on.
inline constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Streams open at once, refused ones not yet reset included, past which the client is flooding
// and the connection is closed (GOAWAY PROTOCOL_ERROR).
inline constexpr std::uint32_t kStreamFloodThreshold = 8 * kMaxConcurrentStreams;
// Bytes of a streamed HTTP/2 body waiting for the client before the producer is paused.
inline constexpr std::size_t kStreamHighWater = 64 * 1024;

}  // namespace velmoran::front::limits
