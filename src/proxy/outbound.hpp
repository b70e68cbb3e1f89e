// Pieces shared by every chat path: the outbound request form, usage read from model answers and
// the relay of rate-limit headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/types.hpp"
#include "config/config.hpp"
#include "front/http_types.hpp"
#include "proxy/request_auth.hpp"
#include "upstream/http_client.hpp"

namespace velmoran::proxy {

// Which credential an upstream call carries, for log lines.
enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_label(AuthSource s);

struct UpstreamCall {
  upstream::OutboundRequest request;
  AuthSource auth_source = AuthSource::None;
};

// The version of the Messages API an upstream speaking it is told when the client names none.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// POST to the path of the API the upstream speaks ("{url}/chat/completions", "{url}/messages",
// "{url}/responses"). The selection's key goes in that API's form (`x-api-key` for Messages, a
// bearer credential otherwise); without one, the client's own `authorization` and `x-api-key`
// values go as received. A Messages upstream also gets the client's `anthropic-version` (or the
// default) and `anthropic-beta`. The selection's user agent when it has one.
UpstreamCall build_upstream_call(const config::UpstreamSelection& selection, const Caller& caller,
                                 std::string body);

struct UsageFields {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};
// `usage.prompt_tokens` and `usage.completion_tokens` of a JSON document, each only when it is a
// non-negative integer. nullopt when the text is not JSON.
std::optional<UsageFields> read_usage(std::string_view json);

// Appends the upstream's rate-limit headers (every qualifying value, in order) to `out`.
void forward_rate_limit_headers(const upstream::Headers& from, front::Headers& out);

// Sum of the text lengths of all messages: a cheap estimate of the request size for log lines.
std::uint64_t body_bytes(const chat::ChatCompletionRequest& req);

// "200 OK"
std::string status_text(const upstream::ResponseHead& head);

// Seconds since `start`, as the log lines print them.
float elapsed_secs(std::chrono::steady_clock::time_point start);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Asks a streaming call for its usage (`stream_options.include_usage: true`) unless the client said
// either way; the client's other stream options stay.
void ensure_usage_reported(chat::ChatCompletionRequest& req);

// Whether a local model's 400 body says the conversation is too long for its context.
bool is_context_overflow(std::string_view body_text);

// A copy of `req` with other messages and model: the one deep copy a routed request needs.
chat::ChatCompletionRequest with_messages(const chat::ChatCompletionRequest& req,
                                          std::vector<chat::ChatMessage> messages,
                                          std::string model);

}  // namespace velmoran::proxy
