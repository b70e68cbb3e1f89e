#include "script.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>

namespace fake {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> parse_int(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool parse_bool_text(std::string_view s) {
  s = trim(s);
  return s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "yes";
}

int clamp_int(long long v) {
  return static_cast<int>(std::clamp<long long>(v, 0, 1'000'000'000));
}

// Header names are case-insensitive and may spell the underscore as a hyphen.
std::string normalise_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<long long> element_int(simdjson::dom::element e) {
  int64_t i = 0;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return i;
  double d = 0;
  if (e.get_double().get(d) == simdjson::SUCCESS) return static_cast<long long>(d);
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return parse_int(s);
  return std::nullopt;
}

bool element_bool(simdjson::dom::element e) {
  bool b = false;
  if (e.get_bool().get(b) == simdjson::SUCCESS) return b;
  int64_t i = 0;
  if (e.get_int64().get(i) == simdjson::SUCCESS) return i != 0;
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return parse_bool_text(s);
  return false;
}

std::string element_text(simdjson::dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  return simdjson::minify(e);
}

void set_usage(Script& script, std::optional<long long> p, std::optional<long long> c) {
  if (!p || !c || *p < 0 || *c < 0) return;
  script.usage = std::make_pair(static_cast<std::uint64_t>(*p), static_cast<std::uint64_t>(*c));
}

void apply_json_key(Script& script, std::string_view key, simdjson::dom::element v) {
  if (key == "status") {
    if (auto i = element_int(v)) script.status = static_cast<int>(*i);
  } else if (key == "body") {
    script.body = element_text(v);
  } else if (key == "headers") {
    simdjson::dom::object obj;
    std::string_view text;
    if (v.get_object().get(obj) == simdjson::SUCCESS) {
      for (auto field : obj) {
        simdjson::dom::array values;
        if (field.value.get_array().get(values) == simdjson::SUCCESS) {
          for (auto item : values) {
            script.headers.emplace_back(std::string(field.key), element_text(item));
          }
        } else {
          script.headers.emplace_back(std::string(field.key), element_text(field.value));
        }
      }
    } else if (v.get_string().get(text) == simdjson::SUCCESS) {
      parse_header_list(text, script.headers);
    }
  } else if (key == "stream") {
    if (auto i = element_int(v)) script.stream = clamp_int(*i);
  } else if (key == "interval_ms") {
    if (auto i = element_int(v)) script.interval_ms = clamp_int(*i);
  } else if (key == "break_after") {
    if (auto i = element_int(v)) script.break_after = clamp_int(*i);
  } else if (key == "stall_ms") {
    if (auto i = element_int(v)) script.stall_ms = clamp_int(*i);
  } else if (key == "omit_final") {
    script.omit_final = element_bool(v);
  } else if (key == "context_400") {
    script.context_400 = element_bool(v);
  } else if (key == "tool_call") {
    script.tool_call = element_bool(v);
  } else if (key == "usage") {
    simdjson::dom::array arr;
    simdjson::dom::object obj;
    if (v.get_array().get(arr) == simdjson::SUCCESS && arr.size() == 2) {
      set_usage(script, element_int(arr.at(0).value_unsafe()),
                element_int(arr.at(1).value_unsafe()));
    } else if (v.get_object().get(obj) == simdjson::SUCCESS) {
      simdjson::dom::element p, c;
      if (obj["prompt_tokens"].get(p) == simdjson::SUCCESS &&
          obj["completion_tokens"].get(c) == simdjson::SUCCESS) {
        set_usage(script, element_int(p), element_int(c));
      }
    } else if (element_bool(v)) {
      set_usage(script, 10, 5);
    }
  } else if (key == "chunks") {
    simdjson::dom::array arr;
    if (v.get_array().get(arr) == simdjson::SUCCESS) {
      std::vector<std::string> chunks;
      for (auto item : arr) chunks.push_back(element_text(item));
      script.chunks = std::move(chunks);
    }
  }
}

}  // namespace

void parse_header_list(std::string_view text, HeaderList& out) {
  while (!text.empty()) {
    auto end = text.find(';');
    auto item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(item.substr(0, colon));
    if (name.empty()) continue;
    out.emplace_back(std::string(name), std::string(trim(item.substr(colon + 1))));
  }
}

void ScriptReader::apply_header(std::string_view raw_name, std::string_view value) {
  Script& s = parsed_.script;
  const std::string name = normalise_name(raw_name);
  if (name == "status") {
    if (auto i = parse_int(value)) s.status = static_cast<int>(*i);
  } else if (name == "body") {
    s.body = std::string(value);
  } else if (name == "headers") {
    parse_header_list(value, s.headers);
  } else if (name == "stream") {
    if (auto i = parse_int(value)) s.stream = clamp_int(*i);
  } else if (name == "interval_ms") {
    if (auto i = parse_int(value)) s.interval_ms = clamp_int(*i);
  } else if (name == "break_after") {
    if (auto i = parse_int(value)) s.break_after = clamp_int(*i);
  } else if (name == "stall_ms") {
    if (auto i = parse_int(value)) s.stall_ms = clamp_int(*i);
  } else if (name == "omit_final") {
    s.omit_final = parse_bool_text(value);
  } else if (name == "context_400") {
    s.context_400 = parse_bool_text(value);
  } else if (name == "tool_call") {
    s.tool_call = parse_bool_text(value);
  } else if (name == "usage") {
    std::string_view v = trim(value);
    if (!v.empty() && v.front() == '[') v.remove_prefix(1);
    if (!v.empty() && v.back() == ']') v.remove_suffix(1);
    auto comma = v.find(',');
    if (comma != std::string_view::npos) {
      set_usage(s, parse_int(v.substr(0, comma)), parse_int(v.substr(comma + 1)));
    }
  }
}

void ScriptReader::apply_body(const std::string& body, std::string_view path) {
  RequestFacts& facts = parsed_.facts;
  facts.api = api_for_path(path);
  if (body.empty()) return;
  // One parser per thread: its buffers are reused, and nothing here is suspended mid-parse.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(body).get_object().get(root) != simdjson::SUCCESS) return;

  std::string_view model;
  if (root["model"].get_string().get(model) == simdjson::SUCCESS) facts.model = std::string(model);
  bool stream = false;
  if (root["stream"].get_bool().get(stream) == simdjson::SUCCESS) facts.stream = stream;
  bool include_usage = false;
  if (root.at_pointer("/stream_options/include_usage").get_bool().get(include_usage) ==
      simdjson::SUCCESS) {
    facts.include_usage = include_usage;
  }
  facts.tool_step = read_tool_step(root, facts.api);

  // "x_fake" is one script, or a list of scripts of which the first that applies is used.
  auto applies = [&](simdjson::dom::object candidate) {
    std::string_view only_path;
    return candidate["only_path"].get_string().get(only_path) != simdjson::SUCCESS ||
           path.find(only_path) != std::string_view::npos;
  };
  simdjson::dom::object script;
  simdjson::dom::array scripts;
  if (root["x_fake"].get_array().get(scripts) == simdjson::SUCCESS) {
    bool found = false;
    for (auto candidate : scripts) {
      simdjson::dom::object obj;
      if (candidate.get_object().get(obj) == simdjson::SUCCESS && applies(obj)) {
        script = obj;
        found = true;
        break;
      }
    }
    if (!found) return;
  } else if (root["x_fake"].get_object().get(script) != simdjson::SUCCESS || !applies(script)) {
    return;
  }
  for (auto field : script) apply_json_key(parsed_.script, field.key, field.value);
}

}  // namespace fake
