// Error-path helpers over raw JSON text: where a syntax error lies, and where a value named by a
// path of field ordinals and array indices starts. simdjson's DOM keeps no source offsets, so the
// position of a failure is recovered from the text, and only when something failed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::chat::detail {

struct SyntaxFault {
  std::size_t offset;
  std::string message;  // without the position
};

// Finds the first syntax fault in `text`; false when the text is well-formed JSON.
bool find_syntax_fault(std::string_view text, SyntaxFault& fault);

// One step into well-formed JSON: the value of the `ordinal`-th field of an object (in text order)
// or the `ordinal`-th element of an array.
struct Step {
  std::size_t ordinal;
};

enum class Anchor {
  ValueStart,  // the first byte of the value the path names
  ValueEnd,    // the last byte of that value (the closing brace of an object)
  FieldKey,    // the key of field `field` of the object the path names
};

// Byte offset of the place `anchor` names. `text` must be well-formed JSON.
std::size_t locate(std::string_view text, std::span<const Step> path, Anchor anchor,
                   std::size_t field = 0);

// " at line L column C" for a byte offset, both 1-based.
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace velmoran::chat::detail
