// A tool loop read from the request itself, so that a real client library drives it with nothing
// but the requests it sends anyway: tools offered and a user message last (system and developer
// messages do not count) ask for a call to the first function tool; tool results last ask for a
// final text that quotes them. Chat, Messages and Responses requests are read alike: each shape
// only has its own reader.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>

#include "api.hpp"

namespace fake {

struct ToolStep {
  enum class Kind { call, answer };
  Kind kind = Kind::answer;
  std::string call_id;    // call: unique within the conversation, prefixed as the API spells ids
  std::string name;       // call: the function called
  std::string arguments;  // call: JSON text built from the function's parameters schema
  std::string text;       // answer: the final text
};

// Nothing when the request is neither step: no function tool to call (or "tool_choice": "none"),
// or a last message that is neither from the user nor a tool result.
std::optional<ToolStep> read_tool_step(simdjson::dom::object request, Api api);

}  // namespace fake
