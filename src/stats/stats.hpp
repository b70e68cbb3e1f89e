// In-memory usage statistics for the life of the process, and the /stats document.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace velmoran::stats {

// Header name (lower case) and value, in the order the response listed them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::map<std::string, std::string, std::less<>> rate_limits;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

enum class ProfileCounter { Requests, StreamRequests };

// Whether a header is one the service relays and records: name (lower-cased) starts with
// "x-ratelimit-" or "x-request-limit", and the value is visible ASCII or tab.
bool is_rate_limit_header(std::string_view name, std::string_view value);
// Every byte a tab or 0x20..0x7E (an empty value qualifies).
bool is_visible_ascii(std::string_view value);

struct Stats {
  std::map<std::string, ModelStats, std::less<>> models;
  std::map<std::string, ProfileStats, std::less<>> profiles;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  void record_llm(std::string_view model, const std::optional<std::string>& profile,
                  std::uint64_t input, std::uint64_t output);
  void record_remote(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input, std::uint64_t output);
  void record_bypass(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input, std::uint64_t output);
  void record_stream(std::string_view model, const std::optional<std::string>& profile);
  void record_llm_stream(std::string_view model, const std::optional<std::string>& profile);
  void record_rate_limits(std::string_view model, const HeaderList& headers);
  void bump_profile(std::string_view profile, ProfileCounter which, std::uint64_t input,
                    std::uint64_t output);
  // Usage read from a stream by the tap.
  void record_stream_usage(std::string_view model, bool is_local,
                           const std::optional<std::string>& profile, std::uint64_t input,
                           std::uint64_t output);
  void record_stream_mid_error() { ++stream_mid_errors; }

  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);
};

// The store shared by all requests: one reader-writer lock, held for one update at a time.
class SharedStats {
 public:
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    return f(stats_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(stats_);
  }

 private:
  mutable std::shared_mutex mu_;
  Stats stats_;
};

// The /stats document (compact, keys in ascending byte order).
std::string stats_document(const Stats& stats, std::uint64_t requests_processed,
                           const config::Config& cfg);

}  // namespace velmoran::stats
