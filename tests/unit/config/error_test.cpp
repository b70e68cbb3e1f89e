// ConfigError renderings and the debug quoting used by the start-up failure exit.
#include <gtest/gtest.h>

#include <string>

#include "config/config_error.hpp"

namespace velmoran::config {
namespace {

struct RenderCase {
  ConfigError error;
  std::string display;
  std::string debug;
};

TEST(ConfigErrorRender, DisplayAndDebugPerKind) {
  const RenderCase cases[] = {
      {ConfigError::file_read("Is a directory (os error 21)"),
       "Failed to read configuration file: Is a directory (os error 21)",
       "FileRead(\"Is a directory (os error 21)\")"},
      {ConfigError::parse("duplicate field `bind` at line 3 column 3"),
       "Failed to parse configuration: duplicate field `bind` at line 3 column 3",
       "Parse(\"duplicate field `bind` at line 3 column 3\")"},
      {ConfigError::not_found("Configuration file not found: \"x.yaml\". Create one"),
       "Configuration file not found: \"x.yaml\". Create one",
       "NotFound(\"Configuration file not found: \\\"x.yaml\\\". Create one\")"},
      {ConfigError::validation("server.bind must not be empty"),
       "Invalid configuration: server.bind must not be empty",
       "Validation(\"server.bind must not be empty\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
}

}  // namespace
}  // namespace velmoran::config
