#include "server/outbound.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "stats/stats.hpp"

namespace velmoran::server {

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

UpstreamCall build_upstream_call(const config::UpstreamSelection& selection,
                                 const std::optional<std::string>& client_auth, std::string body) {
  UpstreamCall call;
  call.request.url = fmt::format("{}/chat/completions", selection.url);
  call.request.body = std::move(body);
  if (selection.api_key) {
    call.request.headers.emplace_back("authorization",
                                      fmt::format("Bearer {}", *selection.api_key));
    call.auth_source = AuthSource::UpstreamConfig;
  } else if (client_auth) {
    call.request.headers.emplace_back("authorization", *client_auth);
    call.auth_source = AuthSource::ClientPassthrough;
  }
  if (selection.user_agent) call.request.headers.emplace_back("user-agent", *selection.user_agent);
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
}  // namespace

std::optional<UsageFields> read_usage(std::string_view json) {
  // One parser per thread: its buffers are reused across requests.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size(), true).get(doc) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  UsageFields u;
  simdjson::dom::element usage;
  if (doc["usage"].get(usage) != simdjson::SUCCESS) return u;
  simdjson::dom::element v;
  if (usage["prompt_tokens"].get(v) == simdjson::SUCCESS) u.prompt_tokens = non_negative_integer(v);
  if (usage["completion_tokens"].get(v) == simdjson::SUCCESS) {
    u.completion_tokens = non_negative_integer(v);
  }
  return u;
}

void forward_rate_limit_headers(const upstream::Headers& from, Headers& out) {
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
  return head.reason.empty() ? fmt::format("{}", head.status)
                             : fmt::format("{} {}", head.status, head.reason);
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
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

}  // namespace velmoran::server
