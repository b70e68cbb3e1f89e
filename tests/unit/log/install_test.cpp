#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "log/line_format.hpp"
#include "log/log.hpp"
#include "log/rolling_file.hpp"
#include "log/sinks.hpp"
#include "temp_dir.hpp"

namespace velmoran::log {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::wait_for_content;

TEST(ConsoleSink, WritesOneCompleteLinePerEventToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  spdlog::logger l("velmoran::server", std::make_shared<ConsoleSink>(false, fds[1]));
  l.info("hello {}", 1);
  l.warn("second");
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);

  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = out.substr(0, nl);
  EXPECT_TRUE(first.ends_with("  INFO ThreadId(" + std::to_string(thread_number()) +
                              ") velmoran::server: hello 1"))
      << first;
  EXPECT_TRUE(out.substr(nl + 1).ends_with(" velmoran::server: second\n")) << out;
}

TEST(Install, FailsWhenTheLogFileCannotBeCreated) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain") << "a file, not a directory\n"; }
  Options options;
  options.file = (dir.path() / "plain" / "velmoran.log").string();
  const auto r = install(options);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("initializing rolling file appender failed")) << r.error();
}

// One test, because installing changes process-wide state for good.
TEST(Install, DiscardsBeforeAndAppliesPerTargetLevelsAfter) {
  for (spdlog::logger* l : {&app(), &config(), &server()}) {
    EXPECT_FALSE(l->should_log(spdlog::level::err)) << l->name();
  }

  TempDir dir;
  Options options;
  options.filter = *Filter::parse("warn,velmoran::server=debug");
  options.color = false;
  options.file = (dir.path() / "velmoran.log").string();
  const auto r = install(options);
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(app().level(), spdlog::level::warn);
  EXPECT_EQ(config().level(), spdlog::level::warn);
  EXPECT_EQ(server().level(), spdlog::level::debug);

  app().info("filtered out");
  app().warn("app warning");
  server().debug("server detail");
  const auto path = dir.path() / dated_file_name("velmoran.log", std::chrono::system_clock::now());
  const std::string text = wait_for_content(path, "server detail\n");
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_NE(text.find(" WARN velmoran: app warning\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG velmoran::server: server detail\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ThreadId"), std::string::npos) << "file lines carry no thread id";
}

}  // namespace
}  // namespace velmoran::log
