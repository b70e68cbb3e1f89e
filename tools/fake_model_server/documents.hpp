// The JSON documents and event-stream events the fake model server answers with. Each writer
// appends to `out`, so a connection reuses one buffer for every answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fake {

struct Usage {
  std::uint64_t prompt = 10;
  std::uint64_t completion = 5;
};

void append_json_string(std::string& out, std::string_view text);
void append_uint(std::string& out, std::uint64_t value);

void append_completion(std::string& out, std::string_view model, bool tool_call, Usage usage);
void append_error(std::string& out, int status);
void append_context_error(std::string& out);

// One "data: ...\n\n" event each.
void append_content_event(std::string& out, std::string_view model, int index, bool last,
                          bool tool_call);
void append_tool_call_event(std::string& out, std::string_view model);
void append_usage_event(std::string& out, std::string_view model, Usage usage);
void append_done_event(std::string& out);

}  // namespace fake
