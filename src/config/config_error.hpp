// Configuration failures: reading, decoding, searching for and validating the file.
#pragma once

#include <string>

#include "util/debug_quote.hpp"

namespace velmoran::config {

struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };
  Kind kind;
  // FileRead: the I/O error text; Parse: the decoder's text; NotFound, Validation: the carried
  // text.
  std::string text;

  static ConfigError file_read(std::string t) { return {Kind::FileRead, std::move(t)}; }
  static ConfigError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static ConfigError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static ConfigError validation(std::string t) { return {Kind::Validation, std::move(t)}; }

  // "Failed to read configuration file: ...", "Failed to parse configuration: ...", the text,
  // "Invalid configuration: ...".
  std::string display() const;
  // Variant name and the payload's debug rendering, e.g. Validation("server.bind must not be
  // empty").
  std::string debug() const;
  bool operator==(const ConfigError&) const = default;
};

using velmoran::debug_quote;

}  // namespace velmoran::config
