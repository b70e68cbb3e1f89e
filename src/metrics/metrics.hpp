// Prometheus metrics: counters, gauges and histograms kept in fixed tables of relaxed atomics, so
// that recording on the request path takes no lock and allocates nothing; a scrape reads them into
// prometheus-cpp's data model and its text format. Label values come from fixed sets and from the
// configuration: a model no configuration names is counted as "other".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"

namespace velmoran::metrics {

// Who answered a request: the local model, the remote side as routed, the remote side as the
// client asked (bypass), or the remote side after the local model failed it.
enum class Route : std::uint8_t { Local, Remote, Bypass, Fallback };
// How the request ended for the client: the status class of the answer, a stream broken off
// mid-way, or a client that left first.
enum class Outcome : std::uint8_t { S1xx, S2xx, S3xx, S4xx, S5xx, Broken, ClientGone };
enum class FallbackCause : std::uint8_t { LocalUnreachable, ContextOverflow };
// Upstream timings: to the response head, to the first streamed event, and the whole call.
enum class Timing : std::uint8_t { Head, FirstEvent, Call };

Outcome outcome_of_status(unsigned status);

inline constexpr std::size_t kRoutes = 4;
inline constexpr std::size_t kApis = 3;
inline constexpr std::size_t kOutcomes = 7;
inline constexpr std::size_t kCauses = 2;
inline constexpr std::size_t kTimings = 3;
// Model label values: index 0 is "other"; the rest are names from the configuration, in the order
// first seen, kept across reloads so that a series never changes its name.
inline constexpr std::size_t kModels = 128;

using ModelIndex = std::uint8_t;

class Metrics;

// The model label values of one configuration: the local model, every upstream's models.
class ModelLabels {
 public:
  ModelLabels() = default;
  ModelIndex index(std::string_view model) const;

 private:
  friend class Metrics;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ModelIndex, Hash, std::equal_to<>> index_;
};

class Metrics {
 public:
  Metrics();

  // The label values for `cfg`, registering names not seen before (beyond the table's size they
  // count as "other"). Called at start-up and on reload, never on the request path.
  ModelLabels labels_for(const config::Config& cfg);

  void request(Route route, config::Api api, ModelIndex model, Outcome outcome);
  void tokens(Route route, ModelIndex model, std::uint64_t prompt, std::uint64_t completion);
  void fallback(FallbackCause cause);
  void observe(Timing timing, Route route, std::chrono::steady_clock::duration d);
  void body_bytes(config::Api api, std::uint64_t bytes);
  void stream_opened() { streams_open_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { streams_open_.fetch_sub(1, std::memory_order_relaxed); }
  // Read at each scrape: how many client connections are open now.
  void set_connections_source(std::function<std::uint64_t()> source);

  // The Prometheus text exposition of everything recorded so far.
  std::string render() const;

 private:
  struct Histogram {
    // One count per bucket (the last is +Inf), not cumulative; the sum in the unit's millionths.
    std::vector<std::atomic<std::uint64_t>> buckets;
    std::atomic<std::uint64_t> sum_micro{0};
    std::atomic<std::uint64_t> count{0};
    explicit Histogram(std::size_t bounds) : buckets(bounds + 1) {}
    void observe(const std::vector<double>& bounds, double value);
  };

  std::array<std::atomic<std::uint64_t>, kRoutes * kApis * kModels * kOutcomes> requests_{};
  std::array<std::atomic<std::uint64_t>, kRoutes * kModels> prompt_tokens_{};
  std::array<std::atomic<std::uint64_t>, kRoutes * kModels> completion_tokens_{};
  std::array<std::atomic<std::uint64_t>, kCauses> fallbacks_{};
  std::deque<Histogram> timings_;  // kTimings * kRoutes
  std::deque<Histogram> bodies_;   // kApis
  std::atomic<std::int64_t> streams_open_{0};

  mutable std::mutex names_mutex_;  // start-up, reload and scrape only
  std::vector<std::string> model_names_;
  std::function<std::uint64_t()> connections_;
};

}  // namespace velmoran::metrics
