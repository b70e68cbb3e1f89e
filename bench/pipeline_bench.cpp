// The CPU cost of one request between the socket and the outbound call, against a bare simdjson
// DOM parse of the same bytes: a chat request decoded, classified, cut to the local budget and
// encoded again; and a Messages or a Responses request translated to chat first, then the same.
// After the runs it prints one line from the best run of each benchmark, in CPU time per
// iteration (on a busy machine the wall clock also counts other processes' turns):
// "ratio_1mib=X.XX small_ns=Y ratio_messages_1mib=X.XX messages_small_ns=Y
// ratio_responses_1mib=X.XX responses_small_ns=Y".

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/messages/request.hpp"
#include "api/responses/responses.hpp"
#include "chat/types.hpp"
#include "lib/conversation.hpp"
#include "routing/budget.hpp"
#include "routing/intent.hpp"

namespace {

namespace chat = velmoran::chat;
namespace routing = velmoran::routing;
namespace messages = velmoran::api::messages;
namespace responses = velmoran::api::responses;
using velmoran::bench::Format;

constexpr std::size_t kLargeBytes = 1024 * 1024;

const std::string& body(Format format, bool large) {
  static const auto make = [](Format f, bool l) {
    return l ? velmoran::bench::coding_conversation(kLargeBytes, f)
             : velmoran::bench::small_request(f);
  };
  static const std::string bodies[3][2] = {
      {make(Format::Chat, false), make(Format::Chat, true)},
      {make(Format::Messages, false), make(Format::Messages, true)},
      {make(Format::Responses, false), make(Format::Responses, true)},
  };
  return bodies[static_cast<std::size_t>(format)][large ? 1 : 0];
}

// What one request leaves behind on the route.
struct Routed {
  std::size_t messages = 0;  // in the chat request
  routing::IntentClassification intent;
  std::size_t kept = 0;  // messages kept for the local model
  std::string out;       // the body for a chat upstream
  std::string error;     // why the body was refused
};

void classify_cut_encode(const chat::ChatCompletionRequest& req,
                         const std::vector<chat::ChatMessage>& classified, Routed& r) {
  r.messages = req.messages.size();
  r.intent = routing::FastClassifier::classify_fast(classified);
  r.kept = routing::truncate_for_local(req.messages, routing::local_budget(8192)).size();
  r.out.clear();
  chat::encode_request(req, r.out);
}

// The route's CPU work on one body: decoded (a Messages or Responses body: translated to chat),
// classified, cut to the local budget and encoded for a chat upstream.
bool route(Format format, const std::string& text, Routed& r) {
  switch (format) {
    case Format::Chat: {
      auto decoded = chat::decode_request(text);
      if (!decoded) {
        r.error = decoded.error().message;
        return false;
      }
      classify_cut_encode(*decoded, decoded->messages, r);
      return true;
    }
    case Format::Messages: {
      auto t = messages::to_chat(text);
      if (!t) {
        r.error = t.error().message;
        return false;
      }
      // The classifier reads what the user typed, without the notes the agent put around it.
      std::vector<chat::ChatMessage> typed(1);
      typed.front().content.value = messages::classifier_text(t->request);
      classify_cut_encode(t->request, typed, r);
      return true;
    }
    case Format::Responses: {
      auto t = responses::to_chat(text);
      if (!t) {
        r.error = t.error().message;
        return false;
      }
      classify_cut_encode(t->request, t->request.messages, r);
      return true;
    }
  }
  return false;
}

void BM_DomParse(benchmark::State& state, Format format, bool large) {
  const simdjson::padded_string padded(body(format, large));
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

void BM_Pipeline(benchmark::State& state, Format format, bool large) {
  const std::string& text = body(format, large);
  Routed r;
  for (auto _ : state) {
    if (!route(format, text, r)) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.intent);
    benchmark::DoNotOptimize(r.kept);
    benchmark::DoNotOptimize(r.out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_DomParse, small, Format::Chat, false);
BENCHMARK_CAPTURE(BM_DomParse, 1mib, Format::Chat, true);
BENCHMARK_CAPTURE(BM_Pipeline, small, Format::Chat, false);
BENCHMARK_CAPTURE(BM_Pipeline, 1mib, Format::Chat, true);
BENCHMARK_CAPTURE(BM_DomParse, messages_small, Format::Messages, false);
BENCHMARK_CAPTURE(BM_DomParse, messages_1mib, Format::Messages, true);
BENCHMARK_CAPTURE(BM_Pipeline, messages_small, Format::Messages, false);
BENCHMARK_CAPTURE(BM_Pipeline, messages_1mib, Format::Messages, true);
BENCHMARK_CAPTURE(BM_DomParse, responses_small, Format::Responses, false);
BENCHMARK_CAPTURE(BM_DomParse, responses_1mib, Format::Responses, true);
BENCHMARK_CAPTURE(BM_Pipeline, responses_small, Format::Responses, false);
BENCHMARK_CAPTURE(BM_Pipeline, responses_1mib, Format::Responses, true);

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

// "ratio_<prefix>1mib=X.XX <prefix>small_ns=Y" for one format, "n/a" where a run is missing.
std::string summary(const CollectingReporter& reporter, const std::string& prefix) {
  const double dom = reporter.ns("BM_DomParse/" + prefix + "1mib");
  const double pipeline = reporter.ns("BM_Pipeline/" + prefix + "1mib");
  const double small = reporter.ns("BM_Pipeline/" + prefix + "small");
  char line[128];
  if (dom > 0 && pipeline > 0) {
    std::snprintf(line, sizeof line, "ratio_%s1mib=%.2f %ssmall_ns=%.0f", prefix.c_str(),
                  pipeline / dom, prefix.c_str(), small);
  } else {
    std::snprintf(line, sizeof line, "ratio_%s1mib=n/a %ssmall_ns=%.0f", prefix.c_str(),
                  prefix.c_str(), small);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::pair<Format, const char*> kFormats[] = {
      {Format::Chat, "chat"}, {Format::Messages, "messages"}, {Format::Responses, "responses"}};
  for (const auto& [format, name] : kFormats) {
    for (const bool large : {false, true}) {
      Routed r;
      if (!route(format, body(format, large), r)) {
        std::fprintf(stderr, "%s body does not translate: %s\n", name, r.error.c_str());
        return EXIT_FAILURE;
      }
      std::fprintf(stderr, "%s %s body: %zu bytes, %zu messages, intent %s, %zu kept for local\n",
                   name, large ? "large" : "small", body(format, large).size(), r.messages,
                   std::string(routing::intent_name(r.intent.intent)).c_str(), r.kept);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("%s %s %s\n", summary(reporter, "").c_str(), summary(reporter, "messages_").c_str(),
              summary(reporter, "responses_").c_str());
  return EXIT_SUCCESS;
}
