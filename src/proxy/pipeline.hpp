// The per-server bundle that start-up builds: the classifier settings with their own local-model
// client, and copies of the preprocessing sections. Request paths do not go through it; building
// it can fail and then stops start-up.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "upstream/http_client.hpp"
#include "util/result.hpp"

namespace velmoran::proxy {

class LlmClient {
 public:
  // A client of its own whose total time limit is `llm.timeout_secs`.
  static Result<LlmClient, Error> create(config::LlmConfig cfg);
  const config::LlmConfig& config() const { return config_; }
  const std::shared_ptr<upstream::HttpClient>& client() const { return client_; }

 private:
  LlmClient(config::LlmConfig cfg, std::shared_ptr<upstream::HttpClient> c)
      : config_(std::move(cfg)), client_(std::move(c)) {}
  config::LlmConfig config_;
  std::shared_ptr<upstream::HttpClient> client_;
};

struct IntentClassifier {
  LlmClient llm_client;
  config::RoutingConfig routing;
};

struct Pipeline {
  config::Config config;
  IntentClassifier intent_classifier;
  config::ImagePipelineConfig image_pipeline;
  config::ToolExecutionConfig tool_execution;
  config::TextCompressionConfig text_compression;

  static Result<Pipeline, Error> create(config::Config cfg);
};

}  // namespace velmoran::proxy
