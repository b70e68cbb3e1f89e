#include "app/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.hpp"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;

TEST(ParseArgs, ReadsBothOptionsInShortAndLongForm) {
  struct Case {
    std::vector<const char*> argv;
    std::string config;
    std::optional<std::string> log_level;
  };
  const Case cases[] = {
      {{}, "velmoran.yaml", std::nullopt},
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config", "dir/b.yaml", "--log-level", "debug"}, "dir/b.yaml", "debug"},
      {{"--config=c.yaml", "-l", "info,velmoran::server=debug"},
       "c.yaml",
       "info,velmoran::server=debug"},
      {{"-l", ""}, "velmoran.yaml", ""},
      // A short option may carry its value after "=", as a long one does.
      {{"-c=d.yaml", "-l=warn"}, "d.yaml", "warn"},
      {{"-c==e.yaml"}, "=e.yaml", std::nullopt},
      {{"-l=", "--config", "f=g.yaml"}, "f=g.yaml", ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"velmoran"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::ostringstream out, err;
    const ParsedArgs parsed = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
    ASSERT_TRUE(parsed.args.has_value()) << err.str();
    EXPECT_EQ(parsed.args->config, c.config);
    EXPECT_EQ(parsed.args->log_level, c.log_level);
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

// Runs the whole entry in a scratch working directory with an empty user configuration home, so
// that no configuration file from the machine is found.
class RunAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmoran-app-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory(dir_ / "xdg");
    save_env("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    save_env("HOME", dir_.string());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void save_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  int run(std::initializer_list<const char*> args) {
    std::vector<std::string> storage{"velmoran"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = run_app(static_cast<int>(storage.size()), argv.data());
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return code;
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::string out_;
  std::string err_;
};

TEST_F(RunAppTest, HelpPrintsUsageToStdoutAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(run({flag}), 0);
    EXPECT_EQ(err_, "");
    for (const char* part :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference "
          "APIs",
          "velmoran", "-c,--config CONFIG", "velmoran.yaml", "Configuration file path",
          "-l,--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "-V,--version",
          "-h,--help"}) {
      EXPECT_NE(out_.find(part), std::string::npos) << part << "\n" << out_;
    }
  }
}

TEST_F(RunAppTest, VersionPrintsNameAndVersionWithoutReadingAnyConfiguration) {
  write("velmoran.yaml", "server: [");  // would fail with a Parse error if it were read
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(run({flag}), 0);
    EXPECT_EQ(out_, "velmoran 0.1.0\n");
    EXPECT_EQ(err_, "");
  }
}

TEST_F(RunAppTest, UsageErrorsGoToStderrWithStatusTwo) {
  for (auto args : std::vector<std::vector<const char*>>{
           {"--bogus"}, {"serve"}, {"-c"}, {"--log-level"}, {"-c", "a.yaml", "-c", "b.yaml"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> storage{"velmoran"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = run_app(static_cast<int>(argv.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err, "");
  }
}

TEST_F(RunAppTest, MissingConfigurationPrintsOnlyTheErrorLine) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(err_,
            "Error: NotFound(\"Configuration file not found: \\\"velmoran.yaml\\\". Create one "
            "from config/default.yaml\")\n");
  EXPECT_EQ(out_, "") << "nothing may be logged before logging is installed";

  EXPECT_EQ(run({"-c", "other dir/x.yaml"}), 1);
  EXPECT_EQ(err_,
            "Error: NotFound(\"Configuration file not found: \\\"other dir/x.yaml\\\". Create "
            "one from config/default.yaml\")\n");
}

TEST_F(RunAppTest, BrokenConfigurationFailsWithItsDebugRendering) {
  write("bad.yaml", "server: [\n");
  EXPECT_EQ(run({"-c", "bad.yaml"}), 1);
  EXPECT_TRUE(err_.starts_with("Error: Parse(")) << err_;
  EXPECT_EQ(out_, "");

  write("invalid.yaml", "server:\n  bind: \"\"\n");
  EXPECT_EQ(run({"--config", "invalid.yaml"}), 1);
  EXPECT_EQ(err_, "Error: Validation(\"server.bind must not be empty\")\n");
  EXPECT_EQ(out_, "");
}

TEST_F(RunAppTest, UncreatableLogFileStopsWithStatus101) {
  // A plain file where the log directory would have to be.
  write("plain", "not a directory\n");
  write("velmoran.yaml", "logging:\n  file: plain/velmoran.log\n");
  EXPECT_EQ(run({}), 101);
  EXPECT_TRUE(err_.starts_with("initializing rolling file appender failed")) << err_;
  EXPECT_EQ(err_.find("Error: "), std::string::npos) << err_;
  EXPECT_EQ(out_, "");
}

TEST_F(RunAppTest, LogsStartUpLinesBeforeAServerErrorUnderTheChosenFilter) {
  save_env("NO_COLOR", "1");
  write("cfg.yaml", "server:\n  bind: not-an-address\n");
  // A malformed filter falls back to info silently.
  EXPECT_EQ(run({"-c", "cfg.yaml", "-l", "velmoran::server="}), 1);
  EXPECT_TRUE(err_.starts_with("Error: ")) << err_;
  EXPECT_NE(err_.find("Invalid bind address"), std::string::npos) << err_;
  const auto starting = out_.find(" velmoran: Starting VELMORAN v0.1.0\n");
  const auto loaded = out_.find(" velmoran: Configuration loaded from: \"cfg.yaml\"\n");
  ASSERT_NE(starting, std::string::npos) << out_;
  ASSERT_NE(loaded, std::string::npos) << out_;
  EXPECT_LT(starting, loaded);
  EXPECT_NE(out_.find(" INFO ThreadId("), std::string::npos) << out_;
  EXPECT_EQ(out_.find('\x1b'), std::string::npos) << "NO_COLOR=1 turns colours off";

  // The option wins over logging.level; warn hides the INFO start-up lines.
  write("cfg.yaml", "server:\n  bind: not-an-address\nlogging:\n  level: debug\n");
  EXPECT_EQ(run({"-c", "cfg.yaml", "--log-level", "warn"}), 1);
  EXPECT_EQ(out_.find("Starting VELMORAN"), std::string::npos) << out_;
}

}  // namespace
}  // namespace velmoran::app
