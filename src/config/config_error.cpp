#include "config/config_error.hpp"

#include <cstdio>

namespace velmoran::config {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + text;
    case Kind::Parse:
      return "Failed to parse configuration: " + text;
    case Kind::NotFound:
      return text;
    case Kind::Validation:
      return "Invalid configuration: " + text;
  }
  return text;
}

std::string ConfigError::debug() const {
  const char* name = "Validation";
  switch (kind) {
    case Kind::FileRead:
      name = "FileRead";
      break;
    case Kind::Parse:
      name = "Parse";
      break;
    case Kind::NotFound:
      name = "NotFound";
      break;
    case Kind::Validation:
      break;
  }
  return std::string(name) + "(" + debug_quote(text) + ")";
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          // Bytes of multi-byte UTF-8 sequences pass through unchanged.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velmoran::config
