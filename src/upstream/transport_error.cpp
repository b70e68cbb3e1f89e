#include "upstream/transport_error.hpp"

#include <algorithm>
#include <cstring>

#include "util/debug_quote.hpp"
#include "util/redact_url.hpp"

namespace velmoran::upstream {

std::string error_chain(const TransportError& e) {
  std::string out = e.message;
  for (const auto& cause : e.causes) {
    out += " → ";
    out += cause;
  }
  return out;
}

namespace detail {
namespace {

// The wording operators know from curl's messages, so that log searches keep working.
std::string_view message_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::BadUrl:
      return "URL using bad/illegal format";
    case FailureKind::Unsupported:
      return "Unsupported protocol";
    case FailureKind::BadRequest:
      return "Invalid request";
    case FailureKind::Resolve:
      return "Couldn't resolve host name";
    case FailureKind::Connect:
      return "Couldn't connect to server";
    case FailureKind::Proxy:
      return "Proxy handshake error";
    case FailureKind::Tls:
      return "SSL connect error";
    case FailureKind::Send:
      return "Failure when sending data to the peer";
    case FailureKind::Receive:
      return "Failure when receiving data from the peer";
    case FailureKind::GotNothing:
      return "Server returned nothing (no headers, no data)";
    case FailureKind::Timeout:
      return "Timeout was reached";
  }
  return "Unknown error";
}

bool is_connect_failure(FailureKind kind) {
  return kind == FailureKind::Resolve || kind == FailureKind::Connect ||
         kind == FailureKind::Proxy || kind == FailureKind::Tls;
}

std::string_view kind_name(const TransportError& e, FailureKind kind) {
  if (e.decode) return "Decode";
  if (e.connect) return "Connect";
  if (e.timeout) return "Timeout";
  if (e.body) return "Body";
  if (kind == FailureKind::BadUrl || kind == FailureKind::Unsupported ||
      kind == FailureKind::BadRequest) {
    return "Request";
  }
  return "Other";
}

void add_cause(TransportError& e, std::string text) {
  if (text.empty()) return;
  if (std::find(e.causes.begin(), e.causes.end(), text) != e.causes.end()) return;
  e.causes.push_back(std::move(text));
}

std::string render_debug(const TransportError& e, std::string_view kind, std::string_view url,
                         int os_errno) {
  std::string out = "TransportError { kind: ";
  out += kind;
  out += ", url: ";
  out += debug_quote(redact_url(url));
  out += ", message: ";
  out += debug_quote(e.message);
  if (os_errno != 0) {
    out += ", os_errno: ";
    out += std::to_string(os_errno);
  }
  out += " }";
  return out;
}

}  // namespace

TransportError make_transport_error(const Failure& f, std::string_view url) {
  TransportError e;
  e.message = message_of(f.kind);
  if (!f.detail.empty()) {
    e.message += ": ";
    e.message += f.detail;
  }
  add_cause(e, f.detail);
  if (f.os_errno != 0) add_cause(e, std::strerror(f.os_errno));
  e.timeout = f.kind == FailureKind::Timeout;
  // A time limit that expires before any connection exists is a failure to connect as well.
  e.connect = is_connect_failure(f.kind) || (e.timeout && !f.connected && !f.after_head);
  e.body = f.after_head;
  e.decode = f.decode;
  e.debug = render_debug(e, kind_name(e, f.kind), url, f.os_errno);
  return e;
}

TransportError cancelled_error(std::string_view url) {
  TransportError e;
  e.message = "operation cancelled";
  e.debug = render_debug(e, "Cancelled", url, 0);
  return e;
}

}  // namespace detail
}  // namespace velmoran::upstream
