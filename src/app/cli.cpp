#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::app {

ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App cli{
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
      kProgram};
  Args args;
  std::string log_level;
  cli.set_help_flag("-h,--help", "Print help");
  cli.set_version_flag("-V,--version", std::string(kProgram) + " " + kVersion, "Print version");
  cli.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  CLI::Option* level_opt =
      cli.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
          ->type_name("LOG_LEVEL");
  // "-c=FILE" and "-l=LEVEL" carry their value after "=", as with the long forms; CLI11 alone
  // would take the "=" into the value.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      for (; i < argc; ++i) words.emplace_back(argv[i]);
      break;
    }
    if (word.size() >= 3 && (word.starts_with("-c=") || word.starts_with("-l="))) {
      words.emplace_back(word.substr(0, 2));
      words.emplace_back(word.substr(3));
    } else {
      words.emplace_back(word);
    }
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    cli.parse(words);
  } catch (const CLI::ParseError& e) {
    const int code = cli.exit(e, out, err);
    return ParsedArgs{std::nullopt, code == 0 ? 0 : 2};
  }
  if (level_opt->count() > 0) args.log_level = log_level;
  return ParsedArgs{std::move(args), 0};
}

}  // namespace velmoran::app
