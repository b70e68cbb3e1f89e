/*
 * Tests the helpers around an upstream call: they build its URL, headers and credentials, read
 * token usage, format a status, relay rate-limit headers, repair invalid UTF-8 and work out the
 * address to probe. Each helper is called directly with literal input, so the tests share no state
 * and need no order. Most results are compared whole, so an extra header or replacement character
 * fails just as a missing one does.
 */
#include "proxy/outbound.hpp"

#include <gtest/gtest.h>

#include "proxy/probe.hpp"

namespace velmoran::proxy {
namespace {

TEST(UpstreamCall, EachApiGetsItsPathAndItsCredentialForm) {
  using config::Api;
  // The callers differ in where their credential sits: the first two carry a complete
  // authorization value, the third a bare key in api_key with two API-specific headers.
  Caller bearer;
  bearer.client_auth = "Bearer mine";
  Caller token;
  token.client_auth = "Token abc";
  Caller anthropic;  // as Claude Code sends it
  anthropic.api_key = "sk-ant";
  anthropic.anthropic_version = "2023-01-01";
  anthropic.anthropic_beta = "tools-1";
  struct Case {
    const char* name;
    config::UpstreamSelection selection;
    Caller caller;
    const char* url;
    upstream::Headers headers;
    AuthSource source;
  };
  // A selection lists the base URL, the configured key, the user agent and the API, with chat used
  // when the API is left out. A configured key replaces the client's credential entirely: "Bearer
  // mine" is absent from the first result. Without one, the client's credential goes out in the
  // form it came in, and the source records which of the two was used. The version and beta
  // headers are expected only on Messages calls.
  const Case cases[] = {
      {"selection key wins over the client's",
       {"https://a/v1", "sk", "ua/1"},
       bearer,
       "https://a/v1/chat/completions",
       {{"authorization", "Bearer sk"}, {"user-agent", "ua/1"}},
       AuthSource::UpstreamConfig},
      {"client value passed verbatim",
       {"https://a/v1", {}, {}},
       token,
       "https://a/v1/chat/completions",
       {{"authorization", "Token abc"}},
       AuthSource::ClientPassthrough},
      {"nothing to send",
       {"https://a/v1", {}, {}},
       {},
       "https://a/v1/chat/completions",
       {},
       AuthSource::None},
      {"Messages: the key as x-api-key, the version defaulted",
       {"https://b/v1", "sk", {}, Api::Messages},
       bearer,
       "https://b/v1/messages",
       {{"x-api-key", "sk"}, {"anthropic-version", "2023-06-01"}},
       AuthSource::UpstreamConfig},
      {"Messages: the client's own key and headers as received",
       {"https://b/v1", {}, {}, Api::Messages},
       anthropic,
       "https://b/v1/messages",
       {{"x-api-key", "sk-ant"},
        {"anthropic-version", "2023-01-01"},
        {"anthropic-beta", "tools-1"}},
       AuthSource::ClientPassthrough},
      {"Responses: a bearer key, no Messages headers",
       {"https://c/v1", "sk", {}, Api::Responses},
       anthropic,
       "https://c/v1/responses",
       {{"authorization", "Bearer sk"}},
       AuthSource::UpstreamConfig},
      {"chat upstream, client key given as x-api-key: passed on as received",
       {"https://a/v1", {}, {}},
       anthropic,
       "https://a/v1/chat/completions",
       {{"x-api-key", "sk-ant"}},
       AuthSource::ClientPassthrough},
  };
  for (const auto& c : cases) {
    auto call = build_upstream_call(c.selection, c.caller, "{}");
    EXPECT_EQ(call.request.headers, c.headers) << c.name;
    EXPECT_EQ(call.auth_source, c.source) << c.name;
    EXPECT_EQ(call.request.url, c.url) << c.name;
  }
  // Plain concatenation: a trailing slash gives a double slash.
  EXPECT_EQ(build_upstream_call({"http://h/v1/", {}, {}}, {}, "").request.url,
            "http://h/v1//chat/completions");
}

TEST(ReadUsage, CountsOnlyNonNegativeIntegers) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
  };
  // The two counts stand alone: a prompt count of -1 is dropped while the completion count of 5
  // beside it is kept. In the last case the second usage object replaces the first instead of
  // merging with it, so the prompt count of 1 is gone.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", 10, 5},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":5}})", std::nullopt, 5},
      {R"({"usage":{"prompt_tokens":1.5,"completion_tokens":"5"}})", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":12}})", 12, std::nullopt},
      {R"({"choices":[]})", std::nullopt, std::nullopt},
      {R"({"usage":null})", std::nullopt, std::nullopt},
      // A key given twice counts with its last value, at both levels.
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":3,"prompt_tokens":2}})", 2, 3},
      {R"({"usage":{"prompt_tokens":1},"usage":{"completion_tokens":4}})", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto u = read_usage(c.body);
    // JSON without usable counts still gives a result, with both fields empty. The absence of a
    // result is kept for text that does not parse, as checked after the loop.
    ASSERT_TRUE(u.has_value()) << c.body;
    EXPECT_EQ(u->prompt_tokens, c.prompt) << c.body;
    EXPECT_EQ(u->completion_tokens, c.completion) << c.body;
  }
  EXPECT_FALSE(read_usage("not json").has_value());
  EXPECT_FALSE(read_usage("").has_value());
}

TEST(StatusText, NumberAndReasonPhrase) {
  upstream::ResponseHead head;
  head.status = 429;
  head.reason = "Too Many Requests";
  EXPECT_EQ(status_text(head), "429 Too Many Requests");
  // 599 has no standard reason phrase, and the reason is cleared so that the 429 text cannot carry
  // over; the fixed placeholder fills the gap.
  head.status = 599;
  head.reason.clear();
  EXPECT_EQ(status_text(head), "599 <unknown status code>");
}

TEST(RateLimitRelay, NamesAndValuesThatQualify) {
  // Left out are x-ratelimit, which has nothing after the word, ratelimit-remaining, which lacks
  // the x- prefix, the value with non-ASCII bytes, and the unrelated content-type. The repeated
  // name is relayed twice, 99 before 98, so duplicates are neither merged nor overwritten.
  const upstream::Headers from = {
      {"x-ratelimit-remaining-requests", "99"}, {"x-ratelimit", "1"},
      {"x-request-limit-reset", "2s"},          {"ratelimit-remaining", "5"},
      {"x-ratelimit-bad", "caf\xc3\xa9"},       {"x-ratelimit-remaining-requests", "98"},
      {"content-type", "application/json"}};
  front::Headers out;
  forward_rate_limit_headers(from, out);
  const front::Headers expected = {{"x-ratelimit-remaining-requests", "99"},
                                   {"x-request-limit-reset", "2s"},
                                   {"x-ratelimit-remaining-requests", "98"}};
  EXPECT_EQ(out, expected);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape. The bytes ef bf bd are U+FFFD, the replacement character.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // c0 can never begin a valid sequence and af cannot stand alone, so each byte gets its own
  // replacement.
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  // After ed the second byte may go no higher than 9f, so a0 is refused at once and the three
  // bytes are replaced one by one.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  // A sequence cut short is one replacement, whether the input ends or another byte interrupts.
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xe2\x82"
                       "A"),
            "\xef\xbf\xbd"
            "A");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
  // The second f0 ends the unfinished sequence but is not swallowed with it, so the complete
  // character that follows survives.
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\xf0\x9f\x98\x80"), "\xef\xbf\xbd\xf0\x9f\x98\x80");
  // After f4 the second byte may go no higher than 8f; 90 breaks the sequence at its start, which
  // gives four replacements.
  EXPECT_EQ(utf8_lossy("\xf4\x90\x80\x80"),  // beyond U+10FFFF
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // The valid neighbours of the refused ranges, U+0800 and U+10FFFF, must pass unchanged.
  EXPECT_EQ(utf8_lossy("\xe0\xa0\x80\xf4\x8f\xbf\xbf"), "\xe0\xa0\x80\xf4\x8f\xbf\xbf");
}

TEST(ProbeTarget, UsesTheUrlsOwnHostAndPort) {
  struct Case {
    const char* url;
    const char* target;
  };
  // A missing port comes from the scheme, 443 for https and 80 for http. An IPv6 host keeps its
  // brackets, so the colons inside it are not taken for the one before the port, and user
  // information ahead of the @ is dropped.
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"https://api.example.com", "api.example.com:443"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://127.0.0.1:9000/v1", "127.0.0.1:9000"},
      {"http://localhost/v1", "localhost:80"},
      {"https://[::1]:9443/v1", "[::1]:9443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://user:pw@host.example/v1", "host.example:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_target(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace velmoran::proxy
