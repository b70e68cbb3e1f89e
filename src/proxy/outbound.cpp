#include "proxy/outbound.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "json/padding.hpp"
#include "stats/stats.hpp"

namespace velmoran::proxy {

std::string_view auth_source_label(AuthSource s) {
  switch (s) {
    case AuthSource::UpstreamConfig:
      return "upstream-config";
    case AuthSource::ClientPassthrough:
      return "client-passthrough";
    case AuthSource::None:
      return "none";
  }
  return "none";
}

UpstreamCall build_upstream_call(const config::UpstreamSelection& selection, const Caller& caller,
                                 std::string body) {
  UpstreamCall call;
  call.request.url = fmt::format("{}{}", selection.url, config::api_path(selection.api));
  call.request.body = std::move(body);
  auto& headers = call.request.headers;
  const bool messages = selection.api == config::Api::Messages;
  if (selection.api_key) {
    if (messages) {
      headers.emplace_back("x-api-key", *selection.api_key);
    } else {
      headers.emplace_back("authorization", fmt::format("Bearer {}", *selection.api_key));
    }
    call.auth_source = AuthSource::UpstreamConfig;
  } else if (caller.client_auth || caller.api_key) {
    if (caller.client_auth) headers.emplace_back("authorization", *caller.client_auth);
    if (caller.api_key) headers.emplace_back("x-api-key", *caller.api_key);
    call.auth_source = AuthSource::ClientPassthrough;
  }
  if (messages) {
    headers.emplace_back("anthropic-version",
                         caller.anthropic_version.value_or(std::string(kAnthropicVersion)));
    if (caller.anthropic_beta) headers.emplace_back("anthropic-beta", *caller.anthropic_beta);
  }
  if (selection.user_agent) headers.emplace_back("user-agent", *selection.user_agent);
  return call;
}

namespace {
std::optional<std::uint64_t> non_negative_integer(simdjson::dom::element e) {
  if (e.is_uint64()) return e.get_uint64().value_unsafe();
  if (e.is_int64()) {
    const std::int64_t v = e.get_int64().value_unsafe();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The value of `key` in an object; of a key given twice, the last one, as JSON readers that build a
// map keep it (a plain lookup would find the first).
std::optional<simdjson::dom::element> last_field(simdjson::dom::element object,
                                                 std::string_view key) {
  simdjson::dom::object fields;
  if (object.get(fields) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> found;
  for (const auto field : fields) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<UsageFields> read_usage(simdjson::dom::parser& parser, std::string_view json) {
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size(), !json::padding_readable(json)).get(doc) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  UsageFields u;
  const auto usage = last_field(doc, "usage");
  if (!usage) return u;
  if (const auto v = last_field(*usage, "prompt_tokens"))
    u.prompt_tokens = non_negative_integer(*v);
  if (const auto v = last_field(*usage, "completion_tokens")) {
    u.completion_tokens = non_negative_integer(*v);
  }
  return u;
}
}  // namespace

std::optional<UsageFields> read_usage(std::string_view json) {
  // One parser per thread: its buffers are reused across requests. An answer has no size limit,
  // and the buffers grow to many times the largest document seen, so after a rare huge one they
  // are given back rather than kept for the life of the thread.
  constexpr std::size_t kKeptCapacity = 1 << 20;
  thread_local simdjson::dom::parser parser;
  auto usage = read_usage(parser, json);
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser{};
  return usage;
}

void forward_rate_limit_headers(const upstream::Headers& from, front::Headers& out) {
  for (const auto& [name, value] : from) {
    if (stats::is_rate_limit_header(name, value)) out.emplace_back(name, value);
  }
}

std::uint64_t body_bytes(const chat::ChatCompletionRequest& req) {
  std::uint64_t n = 0;
  for (const auto& m : req.messages) n += m.content.text_length();
  return n;
}

std::string status_text(const upstream::ResponseHead& head) {
  return fmt::format("{} {}", head.status,
                     head.reason.empty() ? std::string_view("<unknown status code>") : head.reason);
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

std::string utf8_lossy(std::string_view s) {
  // One replacement character per maximal ill-formed subpart (the Unicode recommendation, and what
  // the usual lossy decoders do): a sequence cut short counts once, a byte that cannot start or
  // continue one counts alone.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;  // range of the second byte; later ones are always 80..BF
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    }
    std::size_t good = len != 0 ? 1 : 0;  // bytes of a valid prefix
    while (good != 0 && good < len && i + good < s.size()) {
      const auto cc = static_cast<unsigned char>(s[i + good]);
      if (cc < lo || cc > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++good;
    }
    if (good != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good != 0 ? good : 1;
    }
  }
  return out;
}

namespace {
void erase_key(chat::Extra& extra, std::string_view key) {
  std::erase_if(extra, [&](const auto& entry) { return entry.first == key; });
}
}  // namespace

void ensure_usage_reported(chat::ChatCompletionRequest& req) {
  if (!req.stream_options) {
    erase_key(req.extra, "stream_options");  // a null the client sent
    req.stream_options.emplace();
  }
  if (!req.stream_options->include_usage) {
    erase_key(req.stream_options->extra, "include_usage");
    req.stream_options->include_usage = true;
  }
}

bool is_context_overflow(std::string_view body_text) {
  return body_text.find("exceed") != std::string_view::npos ||
         body_text.find("context") != std::string_view::npos;
}

chat::ChatCompletionRequest with_messages(const chat::ChatCompletionRequest& req,
                                          std::vector<chat::ChatMessage> messages,
                                          std::string model) {
  chat::ChatCompletionRequest out;
  out.model = std::move(model);
  out.messages = std::move(messages);
  out.temperature = req.temperature;
  out.top_p = req.top_p;
  out.max_tokens = req.max_tokens;
  out.stream = req.stream;
  out.stream_options = req.stream_options;
  out.tools = req.tools;
  out.tool_choice = req.tool_choice;
  out.stop = req.stop;
  out.extra = req.extra;
  return out;
}

}  // namespace velmoran::proxy
