#include "tool_loop.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "documents.hpp"

namespace fake {
namespace {

// Deep enough for any tool a test writes; a self-referencing schema stops here.
constexpr int kMaxDepth = 8;

std::string_view string_or_empty(simdjson::dom::element e) {
  std::string_view s;
  return e.get_string().get(s) == simdjson::SUCCESS ? s : std::string_view{};
}

// The string under `key` of an object, empty when it is missing or not a string.
std::string_view string_at(simdjson::dom::element e, std::string_view key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? s : std::string_view{};
}

// The first type a schema allows other than null: "type" may be a name or a list of names.
std::string_view schema_type(simdjson::dom::object schema) {
  simdjson::dom::element type;
  if (schema["type"].get(type) != simdjson::SUCCESS) return {};
  simdjson::dom::array types;
  if (type.get_array().get(types) != simdjson::SUCCESS) return string_or_empty(type);
  for (auto t : types) {
    if (auto name = string_or_empty(t); !name.empty() && name != "null") return name;
  }
  return {};
}

// A value the schema accepts, the same for every request: a string property holds its own name,
// numbers are 1, lists hold one item, objects every property.
void append_sample(std::string& out, simdjson::dom::element element, std::string_view name,
                   int depth) {
  simdjson::dom::object schema;
  if (depth > kMaxDepth || element.get_object().get(schema) != simdjson::SUCCESS) {
    append_json_string(out, name.empty() ? "value" : name);
    return;
  }
  simdjson::dom::element fixed;
  if (schema["const"].get(fixed) == simdjson::SUCCESS) {
    out += simdjson::minify(fixed);
    return;
  }
  simdjson::dom::array choices;
  if (schema["enum"].get_array().get(choices) == simdjson::SUCCESS && choices.size() > 0) {
    out += simdjson::minify(choices.at(0).value_unsafe());
    return;
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (schema[key].get_array().get(choices) != simdjson::SUCCESS) continue;
    for (auto choice : choices) {
      if (string_at(choice, "type") == "null") continue;
      append_sample(out, choice, name, depth + 1);
      return;
    }
  }

  std::string_view type = schema_type(schema);
  simdjson::dom::object properties;
  const bool has_properties =
      schema["properties"].get_object().get(properties) == simdjson::SUCCESS;
  if (type == "object" || (type.empty() && has_properties)) {
    out += '{';
    bool first = true;
    if (has_properties) {
      for (auto field : properties) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, field.key);
        out += ':';
        append_sample(out, field.value, field.key, depth + 1);
      }
    }
    out += '}';
  } else if (type == "array") {
    out += '[';
    simdjson::dom::element items;
    if (schema["items"].get(items) == simdjson::SUCCESS) append_sample(out, items, name, depth + 1);
    out += ']';
  } else if (type == "integer" || type == "number") {
    out += '1';
  } else if (type == "boolean") {
    out += "true";
  } else if (type == "null") {
    out += "null";
  } else {
    append_json_string(out, name.empty() ? "value" : name);
  }
}

// What the loop needs from a request, whatever its shape: the conversation's length (the
// conversation grows by at least two entries per call, so its length tells calls apart), what
// came last, and the tool results since the last other entry (parallel calls are answered
// together).
struct Turns {
  enum class Kind { other, user, tool_result };
  std::size_t length = 0;
  Kind last = Kind::other;
  std::vector<simdjson::dom::element> results;

  void push(Kind kind) {
    ++length;
    if (kind != Kind::tool_result) results.clear();
    last = kind;
  }

  // A system or developer message, or a user message holding only an agent's notes, says nothing
  // of whose turn it is: coding agents put one after the user's prompt (the environment, the tools
  // they may load) or after tool results (a background task that ended), and what came before
  // still decides.
  void aside() { ++length; }
};

struct Offer {
  std::string_view name;
  std::optional<simdjson::dom::element> schema;
};

struct Offers {
  std::vector<Offer> tools;  // function tools, in order
  std::string_view wanted;   // the function tool_choice names
  bool none = false;         // tool_choice forbids calls
};

std::optional<simdjson::dom::element> member(simdjson::dom::element e, std::string_view key) {
  simdjson::dom::element value;
  if (e[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// Whether `text` is nothing but <system-reminder> blocks, the tags coding agents wrap their own
// notes to the model in; `any` is set when it holds one.
bool reminders_only(std::string_view text, bool& any) {
  constexpr std::string_view kOpen = "<system-reminder>";
  constexpr std::string_view kClose = "</system-reminder>";
  for (std::size_t pos = 0;;) {
    pos = text.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string_view::npos) return true;
    if (text.substr(pos, kOpen.size()) != kOpen) return false;
    const std::size_t close = text.find(kClose, pos + kOpen.size());
    if (close == std::string_view::npos) return false;
    pos = close + kClose.size();
    any = true;
  }
}

// A user message whose text is only an agent's notes: it tells the model of an event, it asks
// nothing.
bool only_notes(simdjson::dom::element message) {
  auto content = member(message, "content");
  if (!content) return false;
  bool any = false;
  std::string_view text;
  if (content->get_string().get(text) == simdjson::SUCCESS) return reminders_only(text, any) && any;
  simdjson::dom::array parts;
  if (content->get_array().get(parts) != simdjson::SUCCESS) return false;
  for (auto part : parts) {
    std::string_view type = string_at(part, "type");
    if (type != "text" && type != "input_text") return false;
    if (!reminders_only(string_at(part, "text"), any)) return false;
  }
  return any;
}

// A tool with "defer_loading": true is hidden from the model until a tool search loads it
// (Messages and Responses alike), so it is never the one called.
bool deferred(simdjson::dom::element tool) {
  bool value = false;
  return tool["defer_loading"].get_bool().get(value) == simdjson::SUCCESS && value;
}

// Chat: "messages" with roles user and tool; tools {"type":"function","function":{name,
// parameters}}; tool_choice "none" or {"function":{"name"}}.
bool read_chat_turns(simdjson::dom::object request, Turns& turns) {
  simdjson::dom::array messages;
  if (request["messages"].get_array().get(messages) != simdjson::SUCCESS) return false;
  for (auto message : messages) {
    std::string_view role = string_at(message, "role");
    if (role == "system" || role == "developer" || (role == "user" && only_notes(message))) {
      turns.aside();
      continue;
    }
    if (role != "tool") {
      turns.push(role == "user" ? Turns::Kind::user : Turns::Kind::other);
      continue;
    }
    turns.push(Turns::Kind::tool_result);
    if (auto content = member(message, "content")) turns.results.push_back(*content);
  }
  return true;
}

void read_chat_offers(simdjson::dom::object request, simdjson::dom::array tools, Offers& offers) {
  simdjson::dom::element choice;
  if (request["tool_choice"].get(choice) == simdjson::SUCCESS) {
    offers.none = string_or_empty(choice) == "none";
    if (auto function = member(choice, "function")) offers.wanted = string_at(*function, "name");
  }
  for (auto tool : tools) {
    auto function = member(tool, "function");
    if (string_at(tool, "type") != "function" || !function) continue;
    offers.tools.push_back({string_at(*function, "name"), member(*function, "parameters")});
  }
}

// Messages: a user turn holding tool_result blocks answers calls, any other user turn asks
// unless it holds only notes; client tools {name, input_schema} with no type or type "custom"
// and not deferred (server tools have a type of their own and no schema); tool_choice
// {"type":"none"} or {"type":"tool","name"}.
bool read_messages_turns(simdjson::dom::object request, Turns& turns) {
  simdjson::dom::array messages;
  if (request["messages"].get_array().get(messages) != simdjson::SUCCESS) return false;
  std::vector<simdjson::dom::element> results;
  for (auto message : messages) {
    std::string_view role = string_at(message, "role");
    if (role == "system") {
      turns.aside();
      continue;
    }
    if (role != "user") {
      turns.push(Turns::Kind::other);
      continue;
    }
    results.clear();
    bool has_result = false;
    simdjson::dom::array blocks;
    if (message["content"].get_array().get(blocks) == simdjson::SUCCESS) {
      for (auto block : blocks) {
        if (string_at(block, "type") != "tool_result") continue;
        has_result = true;
        if (auto content = member(block, "content")) results.push_back(*content);
      }
    }
    if (!has_result) {
      if (only_notes(message)) {
        turns.aside();
      } else {
        turns.push(Turns::Kind::user);
      }
      continue;
    }
    turns.push(Turns::Kind::tool_result);
    turns.results.insert(turns.results.end(), results.begin(), results.end());
  }
  return true;
}

void read_messages_offers(simdjson::dom::object request, simdjson::dom::array tools,
                          Offers& offers) {
  simdjson::dom::element choice;
  if (request["tool_choice"].get(choice) == simdjson::SUCCESS) {
    std::string_view type = string_at(choice, "type");
    offers.none = type == "none";
    if (type == "tool") offers.wanted = string_at(choice, "name");
  }
  for (auto tool : tools) {
    std::string_view type = string_at(tool, "type");
    if ((!type.empty() && type != "custom") || deferred(tool)) continue;
    offers.tools.push_back({string_at(tool, "name"), member(tool, "input_schema")});
  }
}

// Responses: "input" is a text (one user turn) or items, of which function_call_output answers a
// call and a user message asks; tools {"type":"function", name, parameters}, not deferred;
// tool_choice "none" or {"type":"function","name"}.
bool read_responses_turns(simdjson::dom::object request, Turns& turns) {
  simdjson::dom::element input;
  if (request["input"].get(input) != simdjson::SUCCESS) return false;
  if (input.is_string()) {
    turns.push(Turns::Kind::user);
    return true;
  }
  simdjson::dom::array items;
  if (input.get_array().get(items) != simdjson::SUCCESS) return false;
  for (auto item : items) {
    std::string_view type = string_at(item, "type");
    if (type == "function_call_output") {
      turns.push(Turns::Kind::tool_result);
      if (auto output = member(item, "output")) turns.results.push_back(*output);
    } else if (type.empty() || type == "message") {
      std::string_view role = string_at(item, "role");
      if (role == "system" || role == "developer" || (role == "user" && only_notes(item))) {
        turns.aside();
      } else {
        turns.push(role == "user" ? Turns::Kind::user : Turns::Kind::other);
      }
    } else {
      turns.push(Turns::Kind::other);
    }
  }
  return true;
}

void read_responses_offers(simdjson::dom::object request, simdjson::dom::array tools,
                           Offers& offers) {
  simdjson::dom::element choice;
  if (request["tool_choice"].get(choice) == simdjson::SUCCESS) {
    offers.none = string_or_empty(choice) == "none";
    if (string_at(choice, "type") == "function") offers.wanted = string_at(choice, "name");
  }
  for (auto tool : tools) {
    if (string_at(tool, "type") != "function" || deferred(tool)) continue;
    offers.tools.push_back({string_at(tool, "name"), member(tool, "parameters")});
  }
}

// The call a user turn is answered with: the function tool_choice names, else the first one.
std::optional<ToolStep> call_step(const Offers& offers) {
  if (offers.none) return std::nullopt;
  for (const Offer& tool : offers.tools) {
    if (tool.name.empty() || (!offers.wanted.empty() && tool.name != offers.wanted)) continue;
    ToolStep step;
    step.kind = ToolStep::Kind::call;
    step.name = std::string(tool.name);
    if (tool.schema) append_sample(step.arguments, *tool.schema, {}, 0);
    // No schema, or one that is not an object: the call still carries an object.
    if (step.arguments.empty() || step.arguments.front() != '{') step.arguments = "{}";
    return step;
  }
  return std::nullopt;
}

// The text of a tool message: a string, or the text parts of a list.
void append_content_text(std::string& out, simdjson::dom::element content) {
  std::string_view text;
  if (content.get_string().get(text) == simdjson::SUCCESS) {
    out += text;
    return;
  }
  simdjson::dom::array parts;
  if (content.get_array().get(parts) != simdjson::SUCCESS) return;
  for (auto part : parts) {
    simdjson::dom::element part_text;
    if (part["text"].get(part_text) == simdjson::SUCCESS) out += string_or_empty(part_text);
  }
}

}  // namespace

std::optional<ToolStep> read_tool_step(simdjson::dom::object request, Api api) {
  Turns turns;
  bool read = false;
  switch (api) {
    case Api::chat:
      read = read_chat_turns(request, turns);
      break;
    case Api::messages:
      read = read_messages_turns(request, turns);
      break;
    case Api::responses:
      read = read_responses_turns(request, turns);
      break;
  }
  if (!read) return std::nullopt;

  if (turns.last == Turns::Kind::user) {
    simdjson::dom::array tools;
    if (request["tools"].get_array().get(tools) != simdjson::SUCCESS) return std::nullopt;
    Offers offers;
    std::string_view id_prefix = "call_fake_";
    switch (api) {
      case Api::chat:
        read_chat_offers(request, tools, offers);
        break;
      case Api::messages:
        read_messages_offers(request, tools, offers);
        id_prefix = "toolu_fake_";
        break;
      case Api::responses:
        read_responses_offers(request, tools, offers);
        break;
    }
    auto step = call_step(offers);
    if (step) step->call_id = std::string(id_prefix) + std::to_string(turns.length);
    return step;
  }
  if (turns.last != Turns::Kind::tool_result) return std::nullopt;
  ToolStep step;
  step.text = "Tool result: ";
  for (std::size_t i = 0; i < turns.results.size(); ++i) {
    if (i != 0) step.text += " | ";
    append_content_text(step.text, turns.results[i]);
  }
  return step;
}

}  // namespace fake
