/*
 * Builds the start-up bundle from the inside out: the HTTP client with its time limit, the
 * classifier around it, then the whole bundle. A client that cannot be made comes back as a
 * configuration validation error, which Pipeline::create hands on unchanged.
 */
#include "proxy/pipeline.hpp"

#include <chrono>

namespace velmoran::proxy {

Result<LlmClient, Error> LlmClient::create(config::LlmConfig cfg) {
  upstream::ClientOptions opts;
  opts.total_timeout = upstream::limit_from_secs(cfg.timeout_secs);
  auto client = upstream::HttpClient::create(opts);
  if (!client) return unexpected(Error::config(config::ConfigError::validation(client.error())));
  return LlmClient(std::move(cfg), std::move(client).value());
}

Result<Pipeline, Error> Pipeline::create(config::Config cfg) {
  auto llm = LlmClient::create(cfg.llm);
  if (!llm) return unexpected(std::move(llm).error());
  IntentClassifier classifier{std::move(llm).value(), cfg.routing};
  // These sections are copied while cfg is still whole; the return below moves cfg into the bundle
  // first.
  auto image = cfg.image_pipeline;
  auto tools = cfg.tool_execution;
  auto text = cfg.text_compression;
  return Pipeline{std::move(cfg), std::move(classifier), std::move(image), std::move(tools),
                  std::move(text)};
}

}  // namespace velmoran::proxy
