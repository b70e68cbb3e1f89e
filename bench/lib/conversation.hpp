// Deterministic chat-request bodies for the benchmarks: a long coding-agent conversation and a
// short one-question request, both as the JSON text a client would post.
#pragma once

#include <cstddef>
#include <string>

namespace velmoran::bench {

// A coding conversation of at least `target_bytes` of JSON: a system prompt, then rounds of a
// user question, an assistant tool call, the tool's answer (a source file with quotes,
// backslashes, tabs, line feeds, \u escapes and accented, CJK and emoji text) and an assistant
// reply, ending with a design question. The same bytes on every call.
std::string coding_conversation(std::size_t target_bytes);

// A ~300-byte request with one system and one user message.
std::string small_request();

}  // namespace velmoran::bench
