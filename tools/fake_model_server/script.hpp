// What one request asks the fake model server to do: read from `x-fake-<name>` request headers
// and from the "x_fake" object of a JSON body (body keys win over headers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"
#include "tool_loop.hpp"

namespace fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Script {
  std::optional<int> status;
  std::optional<std::string> body;  // raw answer body; a JSON value is written compactly
  HeaderList headers;               // extra response headers, in order, repeats allowed
  std::optional<int> stream;        // number of content chunk events
  int interval_ms = 0;              // pause between events
  std::optional<int> break_after;   // close the socket after this many events
  bool omit_final = false;          // end the stream cleanly without its last event
  int stall_ms = 0;                 // pause before the response head
  bool context_400 = false;
  bool tool_call = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;  // prompt, completion
  std::optional<std::vector<std::string>> chunks;  // raw event-stream chunks replacing the events
};

// What the fake needs to know about the request itself.
struct RequestFacts {
  Api api = Api::chat;  // from the path: the shape of every answer
  std::string model = "fake-model";
  bool stream = false;                // "stream": true in the body
  bool include_usage = false;         // "stream_options": {"include_usage": true}
  std::optional<ToolStep> tool_step;  // answers the request unless its script asks otherwise
};

struct Parsed {
  Script script;
  RequestFacts facts;
};

class ScriptReader {
 public:
  // Header form first; call once per `x-fake-` header, `name` being the part after the prefix.
  void apply_header(std::string_view name, std::string_view value);
  // Then the body and the path, which names the API (a body that is not a JSON object is
  // ignored). A body script with
  // "only_path" applies only to requests whose path contains that text, and "x_fake" may be a list
  // of scripts (the first that applies wins), so one request copied to two sides (a fallback) can
  // be answered differently by each.
  void apply_body(const std::string& body, std::string_view path);

  Parsed take() { return std::move(parsed_); }

 private:
  Parsed parsed_;
};

// "Name: value; Name2: value2" -> pairs; also used for the string form of "headers" in a body.
void parse_header_list(std::string_view text, HeaderList& out);

}  // namespace fake
