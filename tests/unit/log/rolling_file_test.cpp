#include "log/rolling_file.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace velmoran::log {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

TEST(DatedFileName, UsesTheUtcDate) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {sys_days{year{2024} / March / 1}, "velmoran.log.2024-03-01"},
      {sys_days{year{2024} / March / 1} + hours{23} + minutes{59} + seconds{59} +
           microseconds{999999},
       "velmoran.log.2024-03-01"},
      {sys_days{year{2024} / February / 29} + hours{12}, "velmoran.log.2024-02-29"},
      {sys_days{year{1999} / December / 31} + hours{23}, "velmoran.log.1999-12-31"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(dated_file_name("velmoran.log", t), expected);
}

class RollingFileTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<RollingFile>, std::string> open() {
    return RollingFile::open((dir_.path() / "velmoran.log").string(), [this] { return now_; });
  }
  std::filesystem::path file(const char* date) const {
    return dir_.path() / (std::string("velmoran.log.") + date);
  }

  TempDir dir_;
  system_clock::time_point now_ = sys_days{year{2024} / March / 1} + hours{23} + minutes{59};
};

TEST_F(RollingFileTest, StartsANewFileOnTheFirstWriteAfterUtcMidnight) {
  auto f = open();
  ASSERT_TRUE(f.ok()) << f.error();
  (*f)->write("before midnight\n");
  now_ += minutes{2};  // 2024-03-02T00:01
  (*f)->write("after midnight\n");
  (*f)->write("same day\n");

  EXPECT_EQ(read_file(file("2024-03-01")), "before midnight\n");
  EXPECT_EQ(read_file(file("2024-03-02")), "after midnight\nsame day\n");
  EXPECT_EQ((*f)->path(), file("2024-03-02").string());
}

TEST_F(RollingFileTest, AppendsToAnExistingFile) {
  { std::ofstream(file("2024-03-01")) << "from an earlier run\n"; }
  auto f = open();
  ASSERT_TRUE(f.ok()) << f.error();
  (*f)->write("new line\n");
  EXPECT_EQ(read_file(file("2024-03-01")), "from an earlier run\nnew line\n");
}

TEST_F(RollingFileTest, OpenCreatesTodaysFileAtOnce) {
  auto f = open();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_TRUE(std::filesystem::exists(file("2024-03-01")));
}

TEST(RollingFile, CreatesAMissingDirectory) {
  TempDir dir;
  const auto name = dir.path() / "logs" / "daily" / "velmoran.log";
  auto f = RollingFile::open(name.string(), [] { return system_clock::now(); });
  ASSERT_TRUE(f.ok()) << f.error();
  (*f)->write("line\n");
  EXPECT_EQ(read_file((*f)->path()), "line\n");
}

TEST(RollingFile, FailsWhenTheFileOrItsDirectoryCannotBeCreated) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain") << "a file, not a directory\n"; }
  for (const auto& name :
       {dir.path() / "plain" / "velmoran.log", dir.path() / "plain" / "sub" / "velmoran.log"}) {
    auto f = RollingFile::open(name.string(), [] { return system_clock::now(); });
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_TRUE(f.error().starts_with("initializing rolling file appender failed")) << f.error();
  }
}

}  // namespace
}  // namespace velmoran::log
