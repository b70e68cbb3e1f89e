// Per-request values derived from the client's headers: the raw authorization value, its bearer
// token, the API-key profile it selects and the bypass flag, gathered in one request context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "front/http_types.hpp"
#include "metrics/metrics.hpp"
#include "proxy/exchange.hpp"

namespace velmoran::proxy {

// The raw `authorization` value when present and visible ASCII (tab or 0x20..0x7E).
std::optional<std::string> client_auth(const front::Headers& headers);
// The value of header `name` when present and visible ASCII.
std::optional<std::string> visible_header(const front::Headers& headers, std::string_view name);
// The text after a leading "Bearer " or "bearer " (exactly these two forms).
std::optional<std::string> bearer_token(const std::optional<std::string>& client_auth);
// The first profile whose key equals the token. Every key is compared in time that does not
// depend on where the first differing byte is, so the comparison leaks no key.
const config::ApiKeyProfile* find_profile(const std::vector<config::ApiKeyProfile>& profiles,
                                          const std::optional<std::string>& token);

// Who sent a request, worked out once from its headers and handed to every path: the raw
// credentials (passed on to an upstream without a key of its own) and the profile they select, by
// a bearer token or an `x-api-key` value; and the Messages API's version and beta headers, which an
// upstream speaking that API is given as the client sent them.
struct Caller {
  std::optional<std::string> client_auth;
  std::optional<std::string> api_key;  // `x-api-key`, visible ASCII only
  std::optional<std::string> anthropic_version;
  std::optional<std::string> anthropic_beta;
  const config::ApiKeyProfile* profile = nullptr;  // lives as long as the configuration

  static Caller from(const front::Headers& headers,
                     const std::vector<config::ApiKeyProfile>& profiles);
  // The profile's name, as statistics key it.
  std::optional<std::string> profile_name() const;
};

// What the paths of one request need to know besides its body, worked out once: who sent it, the
// model it names and how it wants its answer.
struct RequestContext {
  Exchange exchange = Exchange::chat();  // the API the client speaks
  Caller caller;
  std::optional<std::string> profile;  // the caller's profile name, as statistics key it
  std::string model;                   // the model the client named
  bool stream = false;
  bool bypass = false;                  // the client asked to skip the classifier
  metrics::ModelIndex model_label = 0;  // the model as the metrics name it
  bool counted = false;                 // authorised, so counted as a request
  // Who answered, as the paths find out; the metrics count the request under it.
  metrics::Route route = metrics::Route::Remote;
};

// `x-velmoran-bypass` is exactly "true" in any ASCII letter case.
bool bypass_requested(const front::Headers& headers);
// Equality whose time depends only on the length of `given`.
bool constant_time_equal(std::string_view expected, std::string_view given);

}  // namespace velmoran::proxy
