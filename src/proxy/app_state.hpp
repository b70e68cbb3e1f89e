// The state a request runs with. A reload builds a new one for the requests that follow; a copy
// shares the client, the counter, the store and the metrics with its original. Only the counter,
// the store and the metrics change once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "metrics/metrics.hpp"
#include "proxy/pipeline.hpp"
#include "stats/stats.hpp"
#include "upstream/http_client.hpp"

namespace velmoran::proxy {

struct AppState {
  config::Config config;
  Pipeline pipeline;
  std::shared_ptr<upstream::HttpClient> client;
  // A lock-free counter: one increment per chat request needs no reader-writer lock.
  std::shared_ptr<std::atomic<std::uint64_t>> requests_processed;
  std::shared_ptr<stats::SharedStats> stats;
  std::shared_ptr<metrics::Metrics> metrics;
  // The model label values of this configuration.
  metrics::ModelLabels model_labels;

  // Deep copy of the configuration, a pipeline built anew, the same client, counter, store and
  // metrics.
  Result<AppState, Error> clone() const;
};

}  // namespace velmoran::proxy
