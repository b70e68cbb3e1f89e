// The API a request speaks, told by its path as the real services tell it: a base URL U gets
// U/chat/completions, U/messages (Anthropic Messages) or U/responses (OpenAI Responses).
#pragma once

#include <string_view>

namespace fake {

enum class Api { chat, messages, responses };

inline Api api_for_path(std::string_view path) {
  if (path.ends_with("/messages")) return Api::messages;
  if (path.ends_with("/responses")) return Api::responses;
  return Api::chat;
}

}  // namespace fake
