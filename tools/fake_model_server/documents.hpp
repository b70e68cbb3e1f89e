// The JSON documents and event streams the fake model server answers with, in the shape of the API
// the request spoke (chat completions, Anthropic Messages or OpenAI Responses). Each writer
// appends to `out`, so a connection reuses one buffer for every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace fake {

struct ToolStep;

struct Usage {
  std::uint64_t prompt = 10;
  std::uint64_t completion = 5;
};

void append_json_string(std::string& out, std::string_view text);
void append_uint(std::string& out, std::uint64_t value);

// The events of one streamed answer, each written as it is sent: `head`, then `middle` events made
// by `middle_event` (a scripted stream of any length costs no memory), then `tail`.
struct EventStream {
  std::vector<std::string> head;
  std::size_t middle = 0;
  std::function<void(std::string& out, std::size_t index)> middle_event;
  std::vector<std::string> tail;

  std::size_t size() const { return head.size() + middle + tail.size(); }
  void append(std::string& out, std::size_t index) const;
};

// The scripted answer: "Hello from fake", or with `tool_call` a call to get_weather. Streamed, the
// text comes as `chunks` pieces "tok1".."tokN" before the call; `with_usage` only matters to chat,
// whose usage event is optional (the other APIs always report usage).
void append_completion(Api api, std::string& out, std::string_view model, bool tool_call,
                       Usage usage);
EventStream scripted_events(Api api, std::string_view model, int chunks, bool tool_call,
                            bool with_usage, Usage usage);

// A step of the tool loop, whole or as its API streams it: the call's id and name first, then
// fragments of the arguments (or of the text), then the finish.
void append_tool_step_completion(Api api, std::string& out, std::string_view model,
                                 const ToolStep& step, Usage usage);
EventStream tool_step_events(Api api, std::string_view model, const ToolStep& step, bool with_usage,
                             Usage usage);

void append_error(Api api, std::string& out, int status);
// The refusal of a prompt longer than the model's context (names "exceed", as the real ones do).
void append_context_error(Api api, std::string& out);

}  // namespace fake
