// The command line: two options, no positional arguments, help and version.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace velmoran::app {

inline constexpr const char* kProgram = "velmoran";
inline constexpr const char* kVersion = "0.1.0";

struct Args {
  std::string config = "velmoran.yaml";
  std::optional<std::string> log_level;
};

// Either the parsed arguments, or the exit status after help/version (0, printed to `out`) or a
// usage error (2, printed to `err`).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_code = 0;
};

ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace velmoran::app
