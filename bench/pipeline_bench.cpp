// The CPU cost of one chat request between the socket and the outbound call: decode, classify,
// cut to the local budget and encode again, against a bare simdjson DOM parse of the same bytes.
// After the runs it prints "ratio_1mib=X.XX small_ns=Y" from the best run of each benchmark, in
// CPU time per iteration: on a busy machine the wall clock also counts other processes' turns.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chat/types.hpp"
#include "lib/conversation.hpp"
#include "routing/budget.hpp"
#include "routing/intent.hpp"

namespace {

namespace chat = velmoran::chat;
namespace routing = velmoran::routing;

constexpr std::size_t kLargeBytes = 1024 * 1024;

const std::string& body(bool large) {
  static const std::string small = velmoran::bench::small_request();
  static const std::string big = velmoran::bench::coding_conversation(kLargeBytes);
  return large ? big : small;
}

void BM_DomParse(benchmark::State& state, bool large) {
  const simdjson::padded_string padded(body(large));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("body does not parse");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * padded.size()));
}

void BM_Pipeline(benchmark::State& state, bool large) {
  const std::string& text = body(large);
  const std::uint64_t budget = routing::local_budget(8192);
  std::string out;
  for (auto _ : state) {
    auto decoded = chat::decode_request(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    const auto intent = routing::FastClassifier::classify_fast(decoded->messages);
    benchmark::DoNotOptimize(intent);
    auto kept = routing::truncate_for_local(decoded->messages, budget);
    benchmark::DoNotOptimize(kept);
    out.clear();
    chat::encode_request(*decoded, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_DomParse, small, false);
BENCHMARK_CAPTURE(BM_DomParse, 1mib, true);
BENCHMARK_CAPTURE(BM_Pipeline, small, false);
BENCHMARK_CAPTURE(BM_Pipeline, 1mib, true);

// Prints as usual and keeps the best CPU nanoseconds per iteration of each benchmark.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so redirected output stays plain text.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double ns = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      auto [it, inserted] = best_.try_emplace(run.benchmark_name(), ns);
      if (!inserted) it->second = std::min(it->second, ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double ns(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const bool large : {false, true}) {
    auto decoded = chat::decode_request(body(large));
    if (!decoded) {
      std::fprintf(stderr, "body does not decode: %s\n", decoded.error().message.c_str());
      return EXIT_FAILURE;
    }
    const auto intent = routing::FastClassifier::classify_fast(decoded->messages);
    std::fprintf(
        stderr, "%s body: %zu bytes, %zu messages, intent %s, %zu kept for local\n",
        large ? "large" : "small", body(large).size(), decoded->messages.size(),
        std::string(routing::intent_name(intent.intent)).c_str(),
        routing::truncate_for_local(decoded->messages, routing::local_budget(8192)).size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double dom = reporter.ns("BM_DomParse/1mib");
  const double pipeline = reporter.ns("BM_Pipeline/1mib");
  const double small = reporter.ns("BM_Pipeline/small");
  if (dom > 0 && pipeline > 0) {
    std::printf("ratio_1mib=%.2f small_ns=%.0f\n", pipeline / dom, small);
  } else {
    std::printf("ratio_1mib=n/a small_ns=%.0f\n", small);
  }
  return EXIT_SUCCESS;
}
