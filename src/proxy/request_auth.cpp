/*
 * Turns request headers into a Caller: credential headers are read and filtered, then matched
 * against the configured keys to select a profile. A header with bytes outside visible ASCII
 * counts as absent, so it neither selects a profile nor travels on to an upstream. The profile is
 * a pointer into the vector passed in, which must outlive the Caller and stay unmodified.
 */
#include "proxy/request_auth.hpp"

#include "stats/stats.hpp"
#include "util/ascii.hpp"

namespace velmoran::proxy {

std::optional<std::string> visible_header(const front::Headers& headers, std::string_view name) {
  const std::string* v = front::find_header(headers, name);
  if (v == nullptr || !stats::is_visible_ascii(*v)) return std::nullopt;
  return *v;
}

std::optional<std::string> client_auth(const front::Headers& headers) {
  return visible_header(headers, "authorization");
}

std::optional<std::string> bearer_token(const std::optional<std::string>& auth) {
  if (!auth || auth->size() < 7) return std::nullopt;
  std::string_view v(*auth);
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  // Both accepted prefixes are 7 bytes long and nothing is trimmed: "Bearer  k" with two spaces
  // yields " k", while "BEARER k" was already refused above.
  return std::string(v.substr(7));
}

bool constant_time_equal(std::string_view expected, std::string_view given) {
  // Folding the length difference in and always walking all of `given` keeps the loop's time
  // independent of the expected key's content.
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  const std::size_t n = expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The expected key repeats when `given` is longer, and an empty one reads as zeros, which
    // avoids a modulo by zero. With "ab" against "abab" every byte matches, so only the 1 that
    // diff started with makes the result false.
    const unsigned char e = n == 0 ? 0 : static_cast<unsigned char>(expected[i % n]);
    diff = diff | (e ^ static_cast<unsigned char>(given[i]));
  }
  return diff == 0;
}

const config::ApiKeyProfile* find_profile(const std::vector<config::ApiKeyProfile>& profiles,
                                          const std::optional<std::string>& token) {
  if (!token) return nullptr;
  const config::ApiKeyProfile* found = nullptr;
  // No early exit: every profile is compared, so the time does not tell which one matched.
  for (const auto& p : profiles) {
    const bool eq = constant_time_equal(p.key, *token);
    // When two profiles share a key, the earlier one in the configuration wins.
    if (eq && found == nullptr) found = &p;
  }
  return found;
}

Caller Caller::from(const front::Headers& headers,
                    const std::vector<config::ApiKeyProfile>& profiles) {
  Caller caller;
  caller.client_auth = proxy::client_auth(headers);
  caller.api_key = visible_header(headers, "x-api-key");
  caller.anthropic_version = visible_header(headers, "anthropic-version");
  caller.anthropic_beta = visible_header(headers, "anthropic-beta");
  caller.profile = find_profile(profiles, bearer_token(caller.client_auth));
  // The x-api-key value is tried only when the bearer token selected nothing, so an unknown bearer
  // beside a known x-api-key still finds a profile.
  if (caller.profile == nullptr) caller.profile = find_profile(profiles, caller.api_key);
  return caller;
}

std::optional<std::string> Caller::profile_name() const {
  if (profile == nullptr) return std::nullopt;
  return profile->name;
}

bool bypass_requested(const front::Headers& headers) {
  const std::string* v = front::find_header(headers, "x-velmoran-bypass");
  return v != nullptr && iequals_ascii(*v, "true");
}

}  // namespace velmoran::proxy
