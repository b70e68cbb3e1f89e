#include "config/yaml_node.hpp"

#include <yaml-cpp/eventhandler.h>

#include <sstream>
#include <unordered_set>

#include "config/config_error.hpp"

namespace velmoran::config::yaml {
namespace {

std::string position(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return {};
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_oct);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_dec);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?  plus the inf and nan spellings.
bool is_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

void walk(const YAML::Node& node, int depth, std::size_t& visited) {
  if (depth > kMaxDepth) throw DecodeFailure("", "recursion limit exceeded", node.Mark());
  if (++visited > kMaxExpandedNodes) {
    throw DecodeFailure("",
                        "node limit exceeded: more than " + std::to_string(kMaxExpandedNodes) +
                            " nodes, counting each alias expansion",
                        node.Mark());
  }
  if (node.IsSequence()) {
    for (const auto& child : node) walk(child, depth + 1, visited);
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      walk(kv.first, depth + 1, visited);
      walk(kv.second, depth + 1, visited);
    }
  }
}

bool is_merge_key(const YAML::Node& key) {
  // Only the plain `<<` is a merge key; a quoted "<<" is an ordinary (unknown) key.
  return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
}

// Sees only where each document starts; the nodes themselves are built by YAML::Load.
class DocumentStarts final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { last = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  YAML::Mark last = YAML::Mark::null_mark();
};

std::string unexpected_at(std::string_view text, const YAML::Mark& mark) {
  const auto at = static_cast<std::size_t>(mark.pos);
  if (mark.pos >= 0 && at < text.size() && text[at] > ' ' && text[at] < 0x7f) {
    return std::string("unexpected `") + text[at] + "`";
  }
  return "unexpected character";
}

}  // namespace

YAML::Node load_one_document(std::string_view text) {
  std::istringstream stream{std::string(text)};
  YAML::Parser parser(stream);
  DocumentStarts starts;
  if (!parser.HandleNextDocument(starts)) return YAML::Node();
  const YAML::Mark first = starts.last;
  if (parser.HandleNextDocument(starts)) {
    // A document that starts where the last one did consumed nothing: the parser is stuck.
    if (starts.last.pos == first.pos) throw DecodeFailure("", unexpected_at(text, first), first);
    throw DecodeFailure(
        "", "deserializing from YAML containing more than one document is not supported",
        YAML::Mark::null_mark());
  }
  return YAML::Load(stream.str());
}

DecodeFailure::DecodeFailure(const std::string& path, const std::string& message,
                             const YAML::Mark& mark)
    : std::runtime_error((path.empty() ? std::string() : path + ": ") + message + position(mark)) {}

ScalarKind scalar_kind(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return ScalarKind::Null;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::String;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarKind::Bool;
  }
  if (is_core_int(s)) return ScalarKind::Int;
  if (is_core_float(s)) return ScalarKind::Float;
  return ScalarKind::String;
}

std::string describe(const YAML::Node& node) {
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  switch (scalar_kind(node)) {
    case ScalarKind::Null:
      return "unit value";
    case ScalarKind::Bool:
      return "boolean `" + node.Scalar() + "`";
    case ScalarKind::Int:
      return "integer `" + node.Scalar() + "`";
    case ScalarKind::Float:
      return "floating point `" + node.Scalar() + "`";
    case ScalarKind::String:
      break;
  }
  return "string " + debug_quote(node.Scalar());
}

void check_nesting(const YAML::Node& root) {
  std::size_t visited = 0;
  walk(root, 1, visited);
}

std::vector<Entry> flatten(const YAML::Node& mapping, const std::string& path, int depth) {
  if (depth > kMaxDepth) throw DecodeFailure(path, "recursion limit exceeded", mapping.Mark());
  std::vector<Entry> entries;
  std::vector<YAML::Node> merges;
  for (const auto& kv : mapping) {
    if (is_merge_key(kv.first)) {
      if (!merges.empty()) throw DecodeFailure(path, "duplicate field `<<`", kv.first.Mark());
      merges.push_back(kv.second);
    } else if (kv.first.IsScalar()) {
      entries.push_back({kv.first.Scalar(), kv.first, kv.second});
    }
  }
  if (merges.empty()) return entries;

  std::unordered_set<std::string> taken;
  for (const auto& e : entries) taken.insert(e.key);
  auto merge_one = [&](const YAML::Node& source) {
    if (!source.IsMap()) {
      throw DecodeFailure(path,
                          "invalid type: " + describe(source) + ", expected a mapping to merge",
                          source.Mark());
    }
    std::vector<Entry> merged = flatten(source, path, depth + 1);
    std::vector<std::string> added;
    for (auto& e : merged) {
      if (taken.count(e.key) != 0) continue;
      added.push_back(e.key);
      entries.push_back(std::move(e));
    }
    // Keys become taken only after the whole source is in, so a key repeated inside one merged
    // mapping still reaches the duplicate check.
    taken.insert(added.begin(), added.end());
  };
  const YAML::Node& value = merges.front();
  if (value.IsSequence()) {
    for (const auto& source : value) merge_one(source);
  } else if (value.IsMap()) {
    merge_one(value);
  } else {
    throw DecodeFailure(path,
                        "invalid type: " + describe(value) +
                            ", expected a mapping or a sequence of mappings to merge",
                        value.Mark());
  }
  return entries;
}

}  // namespace velmoran::config::yaml
