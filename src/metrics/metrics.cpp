#include "metrics/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <limits>

namespace velmoran::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::array<std::string_view, kRoutes> kRouteNames = {"local", "remote", "bypass",
                                                               "fallback"};
constexpr std::array<std::string_view, kApis> kApiNames = {"chat", "messages", "responses"};
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "broken", "client_gone"};
constexpr std::array<std::string_view, kCauses> kCauseNames = {"local_unreachable",
                                                               "context_overflow"};

const std::vector<double>& time_bounds() {
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                        1,     2.5,  5,     10,   30,  60,   120};
  return b;
}
const std::vector<double>& byte_bounds() {
  static const std::vector<double> b = {1024,   4096,    16384,   65536,
                                        262144, 1048576, 4194304, 16777216};
  return b;
}

std::size_t api_index(config::Api api) {
  return static_cast<std::size_t>(api);
}

ClientMetric labelled(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  ClientMetric m;
  for (const auto& [name, value] : labels)
    m.label.push_back({std::string(name), std::string(value)});
  return m;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

Outcome outcome_of_status(unsigned status) {
  if (status >= 500) return Outcome::S5xx;
  if (status >= 400) return Outcome::S4xx;
  if (status >= 300) return Outcome::S3xx;
  if (status >= 200) return Outcome::S2xx;
  return Outcome::S1xx;
}

ModelIndex ModelLabels::index(std::string_view model) const {
  const auto it = index_.find(model);
  return it == index_.end() ? 0 : it->second;
}

Metrics::Metrics() : model_names_{"other"} {
  for (std::size_t i = 0; i < kTimings * kRoutes; ++i) timings_.emplace_back(time_bounds().size());
  for (std::size_t i = 0; i < kApis; ++i) bodies_.emplace_back(byte_bounds().size());
}

ModelLabels Metrics::labels_for(const config::Config& cfg) {
  std::vector<std::string_view> names{cfg.llm.model};
  for (const auto& up : cfg.upstreams) {
    for (const auto& m : up.models) names.push_back(m);
  }
  ModelLabels labels;
  std::lock_guard lock(names_mutex_);
  for (const auto name : names) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < model_names_.size(); ++i) {
      if (model_names_[i] == name) at = i;
    }
    if (at == 0 && model_names_.size() < kModels) {
      at = model_names_.size();
      model_names_.emplace_back(name);
    }
    if (at != 0) labels.index_.emplace(std::string(name), static_cast<ModelIndex>(at));
  }
  return labels;
}

void Metrics::request(Route route, config::Api api, ModelIndex model, Outcome outcome) {
  const std::size_t i =
      ((static_cast<std::size_t>(route) * kApis + api_index(api)) * kModels + model) * kOutcomes +
      static_cast<std::size_t>(outcome);
  requests_[i].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::tokens(Route route, ModelIndex model, std::uint64_t prompt,
                     std::uint64_t completion) {
  const std::size_t i = static_cast<std::size_t>(route) * kModels + model;
  prompt_tokens_[i].fetch_add(prompt, std::memory_order_relaxed);
  completion_tokens_[i].fetch_add(completion, std::memory_order_relaxed);
}

void Metrics::fallback(FallbackCause cause) {
  fallbacks_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::Histogram::observe(const std::vector<double>& bounds, double value) {
  std::size_t b = 0;
  while (b < bounds.size() && value > bounds[b]) ++b;
  buckets[b].fetch_add(1, std::memory_order_relaxed);
  sum_micro.fetch_add(static_cast<std::uint64_t>(std::llround(std::max(0.0, value) * 1e6)),
                      std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::observe(Timing timing, Route route, std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  timings_[static_cast<std::size_t>(timing) * kRoutes + static_cast<std::size_t>(route)].observe(
      time_bounds(), secs);
}

void Metrics::body_bytes(config::Api api, std::uint64_t bytes) {
  bodies_[api_index(api)].observe(byte_bounds(), static_cast<double>(bytes));
}

void Metrics::set_connections_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(names_mutex_);
  connections_ = std::move(source);
}

namespace {

ClientMetric histogram_metric(ClientMetric m, const std::vector<std::atomic<std::uint64_t>>& counts,
                              const std::vector<double>& bounds, std::uint64_t sum_micro,
                              std::uint64_t count) {
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    cumulative += load(counts[b]);
    ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(bucket);
  }
  // Buckets and count are read one after the other while requests go on: the count never says
  // fewer than the buckets do.
  m.histogram.sample_count = std::max(count, cumulative);
  m.histogram.sample_sum = static_cast<double>(sum_micro) / 1e6;
  return m;
}

}  // namespace

std::string Metrics::render() const {
  std::vector<std::string> names;
  std::function<std::uint64_t()> connections;
  {
    std::lock_guard lock(names_mutex_);
    names = model_names_;
    connections = connections_;
  }
  std::vector<MetricFamily> out;

  auto requests = family("velmoran_requests_total",
                         "Client requests by the route that answered, API, model and outcome.",
                         MetricType::Counter);
  for (std::size_t r = 0; r < kRoutes; ++r) {
    for (std::size_t a = 0; a < kApis; ++a) {
      for (std::size_t m = 0; m < names.size(); ++m) {
        for (std::size_t o = 0; o < kOutcomes; ++o) {
          const auto v = load(requests_[((r * kApis + a) * kModels + m) * kOutcomes + o]);
          if (v == 0) continue;
          auto metric = labelled({{"route", kRouteNames[r]},
                                  {"api", kApiNames[a]},
                                  {"model", names[m]},
                                  {"outcome", kOutcomeNames[o]}});
          metric.counter.value = static_cast<double>(v);
          requests.metric.push_back(std::move(metric));
        }
      }
    }
  }
  out.push_back(std::move(requests));

  auto tokens = [&](std::string name, std::string help, const auto& table) {
    auto f = family(std::move(name), std::move(help), MetricType::Counter);
    for (std::size_t r = 0; r < kRoutes; ++r) {
      for (std::size_t m = 0; m < names.size(); ++m) {
        const auto v = load(table[r * kModels + m]);
        if (v == 0) continue;
        auto metric = labelled({{"route", kRouteNames[r]}, {"model", names[m]}});
        metric.counter.value = static_cast<double>(v);
        f.metric.push_back(std::move(metric));
      }
    }
    out.push_back(std::move(f));
  };
  tokens("velmoran_prompt_tokens_total",
         "Prompt tokens the model servers reported, by route and model.", prompt_tokens_);
  tokens("velmoran_completion_tokens_total",
         "Completion tokens the model servers reported, by route and model.", completion_tokens_);

  auto fallbacks =
      family("velmoran_fallbacks_total",
             "Requests routed to the local model that went to the remote side, by cause.",
             MetricType::Counter);
  for (std::size_t c = 0; c < kCauses; ++c) {
    auto metric = labelled({{"cause", kCauseNames[c]}});
    metric.counter.value = static_cast<double>(load(fallbacks_[c]));
    fallbacks.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(fallbacks));

  const std::array<std::pair<const char*, const char*>, kTimings> timing_names = {{
      {"velmoran_upstream_head_seconds",
       "Time from sending a call to the model server to its response head, by route."},
      {"velmoran_upstream_first_event_seconds",
       "Time from sending a streamed call to its first event, by route."},
      {"velmoran_upstream_call_seconds",
       "Time from sending a call to the end of its answer, by route."},
  }};
  for (std::size_t t = 0; t < kTimings; ++t) {
    auto f = family(timing_names[t].first, timing_names[t].second, MetricType::Histogram);
    for (std::size_t r = 0; r < kRoutes; ++r) {
      const Histogram& h = timings_[t * kRoutes + r];
      f.metric.push_back(histogram_metric(labelled({{"route", kRouteNames[r]}}), h.buckets,
                                          time_bounds(), load(h.sum_micro), load(h.count)));
    }
    out.push_back(std::move(f));
  }

  auto bodies = family("velmoran_request_body_bytes", "Sizes of request bodies, by API.",
                       MetricType::Histogram);
  for (std::size_t a = 0; a < kApis; ++a) {
    const Histogram& h = bodies_[a];
    bodies.metric.push_back(histogram_metric(labelled({{"api", kApiNames[a]}}), h.buckets,
                                             byte_bounds(), load(h.sum_micro), load(h.count)));
  }
  out.push_back(std::move(bodies));

  auto streams =
      family("velmoran_streams_open", "Streamed answers being relayed now.", MetricType::Gauge);
  auto open = labelled({});
  open.gauge.value = static_cast<double>(streams_open_.load(std::memory_order_relaxed));
  streams.metric.push_back(std::move(open));
  out.push_back(std::move(streams));

  auto conns =
      family("velmoran_connections_open", "Client connections open now.", MetricType::Gauge);
  auto count = labelled({});
  count.gauge.value = connections ? static_cast<double>(connections()) : 0.0;
  conns.metric.push_back(std::move(count));
  out.push_back(std::move(conns));

  return prometheus::TextSerializer().Serialize(out);
}

}  // namespace velmoran::metrics
