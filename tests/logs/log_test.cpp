/*
 * Checks the logger through its visible results: the names it gives levels and files, the lines it
 * writes, the mode of its file and the failures it reports. Tests that need a logger call
 * InitLogger on a temporary folder, mostly through Must, log a line and read the file back.
 * LogFileIn finds that file by building its name from the current time, as the name changes with
 * the hour.
 */
#include "logs/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/test_app.h"

namespace obv::logs {
namespace {

// On an InitFailure this records the message, and std::get then throws, which ends the test before
// a missing logger is used. A null logger is passed on as it is.
std::shared_ptr<Logger> Must(std::variant<std::shared_ptr<Logger>, InitFailure> r) {
  if (auto* f = std::get_if<InitFailure>(&r)) ADD_FAILURE() << f->message;
  return std::get<std::shared_ptr<Logger>>(r);
}

std::string LogFileIn(const std::string& dir) {
  return dir + "/" + BuildLogFileName(std::time(nullptr));
}

TEST(Logger, LevelNamesAndFallback) {
  // Names match by exact case and anything else falls back to Info. "DEBUG" shows this, as it
  // gives Info and not Debug; "info" gets its level by the same fallback.
  const struct {
    const char* name;
    Level level;
  } cases[] = {
      {"Panic", Level::Panic},     {"Fatal", Level::Fatal}, {"Error", Level::Error},
      {"Warning", Level::Warning}, {"Info", Level::Info},   {"Debug", Level::Debug},
      {"Trace", Level::Trace},     {"info", Level::Info},   {"Warn", Level::Info},
      {"", Level::Info},           {"DEBUG", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
  EXPECT_EQ(LevelName(Level::Warning), "WARNING");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
}

TEST(Logger, FileNameIsStartDateAndHour) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 2 is March, the "03" in the name. The minutes set below do not appear
  // in it.
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  // -1 lets mktime work out daylight saving time itself; a wrong fixed value could move the hour.
  tm.tm_isdst = -1;
  EXPECT_EQ(BuildLogFileName(std::mktime(&tm)), "obv.log.2024-03-09_07");
}

TEST(Logger, LineLayoutAndLevelFilter) {
  testing::TempDir dir;
  auto log = Must(InitLogger(dir.path(), kDestFile, "Error"));
  ASSERT_TRUE(log);
  log->Info("hidden {}", 1);
  log->Error("shown {} {}", "a", 2);
  // Read while the logger is still alive, so the line has to reach the file without waiting for it
  // to be closed.
  const std::string content = testing::ReadFile(LogFileIn(dir.path()));
  // regex_match must cover the whole content, so a "hidden" line would fail it too.
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  \[ERROR\] shown a 2\n)")))
      << content;
}

TEST(Logger, CreatesNestedFolderAndAppendsAcrossRestarts) {
  testing::TempDir dir;
  const std::string nested = dir.path() + "/a/b/c";
  // The returned pointer lasts only for this statement; the next one sets up a second logger on
  // the same folder, as a restart would.
  Must(InitLogger(nested, kDestFile, "Info"))->Info("first");
  Must(InitLogger(nested, kDestFile, "Info"))->Info("second");  // same hour: same file
  const std::string content = testing::ReadFile(LogFileIn(nested));
  EXPECT_NE(content.find("[INFO] first\n"), std::string::npos);
  EXPECT_NE(content.find("[INFO] second\n"), std::string::npos);
}

// A new file is 0640 whatever the file-creation mask allows; an existing one keeps its mode,
// less any access for others.
TEST(Logger, FileModeNeverGrantsOthers) {
  // The expected mode of an existing file is its old one with the last octal digit cleared: 0666
  // becomes 0660, while 0600 stays.
  const struct {
    int existing;  // -1: no file yet
    mode_t want;
  } cases[] = {{-1, 0640}, {0600, 0600}, {0644, 0640}, {0666, 0660}, {0640, 0640}};
  // With an empty mask nothing but the logger itself can hold back access for others. The mask
  // belongs to the whole process, so it is put back at the end.
  const mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = LogFileIn(dir.path());
    if (c.existing >= 0) {
      testing::WriteFile(path, "earlier\n");
      // Sets the mode explicitly, so the case does not depend on how WriteFile creates the file.
      std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.existing));
    }
    Must(InitLogger(dir.path(), kDestFile, "Info"))->Info("line");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, c.want) << std::oct << c.existing;
  }
  ::umask(old_mask);
}

TEST(Logger, EmptyFolderMeansWorkingFolder) {
  testing::TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Must(InitLogger("", kDestFile, "Info"))->Info("here");
  // The working folder is shared by the whole process, so it is restored before the checks and
  // before dir is removed.
  std::filesystem::current_path(old);
  EXPECT_NE(testing::ReadFile(LogFileIn(dir.path())).find("here"), std::string::npos);
}

TEST(Logger, DestinationBits) {
  testing::TempDir dir;
  // 4 contains neither destination bit. That counts as success with a null logger, so a caller has
  // to tell null from InitFailure.
  auto none = InitLogger(dir.path(), 4, "Info");
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Logger>>(none));
  EXPECT_EQ(std::get<std::shared_ptr<Logger>>(none), nullptr);  // nothing selected
  EXPECT_FALSE(std::filesystem::exists(LogFileIn(dir.path())));

  // Bit 1 alone writes no file; bits 1+2 write the file too.
  Must(InitLogger(dir.path(), kDestStdout, "Info"))->Info("stdout only");
  // Has to come before the next logger, which creates this very file.
  EXPECT_FALSE(std::filesystem::exists(LogFileIn(dir.path())));
  ::testing::internal::CaptureStdout();
  Must(InitLogger(dir.path(), kDestStdout | kDestFile, "Info"))->Info("both");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO] both"), std::string::npos);
  EXPECT_NE(testing::ReadFile(LogFileIn(dir.path())).find("[INFO] both"), std::string::npos);
}

TEST(Logger, FolderAndFileFailuresExitWithStatusOne) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("plainfile"), "x");
  // A folder below a regular file cannot be created.
  auto r = InitLogger(dir.File("plainfile") + "/sub", kDestFile, "Info");
  // The parent is a regular file, so creating the folder fails whatever rights the user has.
  ASSERT_TRUE(std::holds_alternative<InitFailure>(r));
  EXPECT_EQ(std::get<InitFailure>(r).exit_status, 1);
  EXPECT_TRUE(std::get<InitFailure>(r).message.starts_with(
      "Fatal create directory fail and will exit with err:"));

  // The log file's name is taken by a folder: it cannot be opened.
  std::filesystem::create_directories(LogFileIn(dir.path()));
  r = InitLogger(dir.path(), kDestFile, "Info");
  ASSERT_TRUE(std::holds_alternative<InitFailure>(r));
  EXPECT_TRUE(std::get<InitFailure>(r).message.starts_with(
      "Fatal open log file fail and will exit with err:"));
}

}  // namespace
}  // namespace obv::logs
