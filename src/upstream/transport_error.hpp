// What went wrong with an outbound call, turned into the client's TransportError: the words for
// the log lines, and the classification their connect/timeout/body/decode flags show.
#pragma once

#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace velmoran::upstream::detail {

enum class FailureKind {
  BadUrl,       // the URL cannot be sent
  Unsupported,  // a scheme other than http and https
  BadRequest,   // a header that would split the request
  Resolve,      // the host name has no address
  Connect,      // no TCP connection to any address
  Proxy,        // the proxy refused the tunnel
  Tls,          // the TLS handshake or the certificate check failed
  Send,         // the request could not be written
  Receive,      // the answer could not be read, or was refused
  GotNothing,   // the connection ended before a byte of the answer
  Timeout,      // a time limit expired
};

struct Failure {
  Failure() = default;
  explicit Failure(FailureKind k, std::string text = {}) : kind(k), detail(std::move(text)) {}

  FailureKind kind = FailureKind::Receive;
  std::string detail;       // the immediate cause in words; may be empty
  int os_errno = 0;         // the system call's error, when one failed
  bool connected = false;   // a connection had been established when it failed
  bool after_head = false;  // the response head had already been handed to the caller
  bool decode = false;      // the body's coding was broken
};

TransportError make_transport_error(const Failure& failure, std::string_view url);

// The caller's cancellation aborted the call.
TransportError cancelled_error(std::string_view url);

}  // namespace velmoran::upstream::detail
