#include "config/config_error.hpp"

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

}  // namespace velmoran::config
