// Helpers over yaml-cpp nodes for the configuration decoder: YAML 1.2 core-schema typing of plain
// scalars, merge-key flattening and the nesting guard. yaml-cpp 0.7 keeps every scalar as text and
// applies neither the core schema nor `<<`, so the decoder does both itself.
#pragma once

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::config::yaml {

// Deepest nesting accepted. Aliases can make a node its own descendant, so every walk is bounded.
inline constexpr int kMaxDepth = 64;
// Nodes one document may expand to through aliases; stops exponential alias fan-out.
inline constexpr std::size_t kMaxExpandedNodes = 100'000;

// A decoding failure: key path, message and position. Thrown only inside the decoder and turned
// into a ConfigError::Parse at its edge.
class DecodeFailure : public std::runtime_error {
 public:
  DecodeFailure(const std::string& path, const std::string& message, const YAML::Mark& mark);
};

enum class ScalarKind { Null, Bool, Int, Float, String };

// Core-schema type of a node that is null or a scalar. Quoted scalars and `!!str` are strings.
ScalarKind scalar_kind(const YAML::Node& node);

// serde-like description of an unexpected value: `string "abc"`, "integer `300`", "sequence", ...
std::string describe(const YAML::Node& node);

// The one document of `text` (a null node when there is none). Throws DecodeFailure when a
// second document follows, or where yaml-cpp's parser stops making progress: 0.7 yields an empty
// document for a stray `,` at the top level forever instead of an error.
YAML::Node load_one_document(std::string_view text);

// Throws "recursion limit exceeded" when the document nests deeper than kMaxDepth, following
// aliases, and refuses documents that expand past kMaxExpandedNodes.
void check_nesting(const YAML::Node& root);

struct Entry {
  std::string key;
  YAML::Node key_node;
  YAML::Node value;
};

// The entries of a mapping with merge keys applied: its own entries in document order (repeats
// kept, so the caller can report them), then merged ones whose key is not yet present. For a
// sequence of merged mappings the earlier mapping wins. Non-scalar keys are dropped: no record
// declares one.
std::vector<Entry> flatten(const YAML::Node& mapping, const std::string& path, int depth = 0);

}  // namespace velmoran::config::yaml
