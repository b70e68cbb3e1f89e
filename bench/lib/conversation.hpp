// Deterministic request bodies for the benchmarks: a long coding-agent conversation and a short
// one-question request, as the JSON text a client would post to the chat, Messages or Responses
// endpoint. The three formats carry the same conversation.
#pragma once

#include <cstddef>
#include <string>

namespace velmoran::bench {

enum class Format {
  Chat,       // POST /v1/chat/completions
  Messages,   // POST /v1/messages: system text blocks, tool_use and tool_result blocks
  Responses,  // POST /v1/responses: instructions, message, function_call and output items
};

// A coding conversation of at least `target_bytes` of JSON: a system prompt, then rounds of a
// user question, an assistant tool call, the tool's answer (a source file with quotes,
// backslashes, tabs, line feeds, \u escapes and accented, CJK and emoji text) and an assistant
// reply, ending with a design question. In the Messages form each question is preceded by a
// `<system-reminder>` text block, as coding agents send them, and every third tool result is
// followed by one. The same bytes on every call.
std::string coding_conversation(std::size_t target_bytes, Format format = Format::Chat);

// A ~300-byte request with a system prompt and one user question.
std::string small_request(Format format = Format::Chat);

}  // namespace velmoran::bench
