// The fast keyword classifier that runs on every chat request before routing: the last user
// message, lower-cased, against fixed keyword lists in a fixed order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/types.hpp"
#include "config/config.hpp"

namespace velmoran::routing {

enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

// "SHELL", "SIMPLE_CODE", ...: the form used in log lines and in routing.fast_local_intents.
std::string_view intent_name(Intent intent);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;
  std::string_view reason;  // static text
};

struct FastClassifier {
  // Pure and stateless; never fails.
  static IntentClassification classify_fast(const std::vector<chat::ChatMessage>& messages);
};

// Whether a classification sends the request to the local model: its intent is listed in
// routing.fast_local_intents (ASCII case ignored) and its confidence reaches the threshold.
bool is_fast_local(const IntentClassification& c, const config::RoutingConfig& routing);

namespace detail {
// The lower-cased text content that the keywords are matched against: text parts lowered and
// joined by one line feed, image parts contributing nothing. Exposed for tests.
void lower_text_content(const chat::MessageContent& content, std::string& out);
}  // namespace detail

}  // namespace velmoran::routing
