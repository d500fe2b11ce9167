#include "metrics/progress/savepoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_app.h"

namespace obv::metrics {
namespace {

// The progress of one collector: its cursors, its log_dir and its account identity.
struct Account {
  CursorMap gCacheCursorInfo;
  std::string log_dir;
  std::string id;
};

std::shared_ptr<Account> Context(testing::TestApp& t, const std::string& uid) {
  std::filesystem::create_directories(t.dir().path() + "/logs");
  auto a = std::make_shared<Account>();
  a->log_dir = t.dir().path() + "/logs/";
  a->id = uid;
  return a;
}

void RestoreProgress(Account& a, const Runtime& rt) {
  metrics::RestoreProgress(a.gCacheCursorInfo, ProgressFilePath(a.log_dir), rt);
}
void SaveProgress(const Account& a, const Runtime& rt) {
  metrics::SaveProgress(a.gCacheCursorInfo, ProgressFilePath(a.log_dir), a.id, rt,
                        SaveMode::kCheckpoint);
}

TEST(Savepoint, PathRules) {
  EXPECT_EQ(ProgressFilePath(""), "SavePoint.data");
  EXPECT_EQ(ProgressFilePath("logs"), "logs/SavePoint.data");
  EXPECT_EQ(ProgressFilePath("logs/"), "logs/SavePoint.data");
  EXPECT_EQ(ProgressFilePath("/var/obv"), "/var/obv/SavePoint.data");
  // Replica 0 of a sharded set keeps the unsharded name; the others their own.
  EXPECT_EQ(ProgressFilePath("/var/obv", 0), "/var/obv/SavePoint.data");
  EXPECT_EQ(ProgressFilePath("logs/", 2), "logs/SavePoint.2.data");
  EXPECT_EQ(ProgressFilePath("", 11), "SavePoint.11.data");
}

TEST(Savepoint, RestoreRejectsOtherShapes) {
  const struct {
    const char* content;
    const char* line;  // expected log line; nullptr: restored
  } cases[] = {
      {R"({"a":1})", "ERROR FetchMetricLast load progress unmarshal fail err:"},
      {R"(["cursor:1:n:m"])", "ERROR FetchMetricLast load progress unmarshal fail err:"},
      {"{not json", "ERROR FetchMetricLast load progress unmarshal fail err:"},
      {R"({"cursor:1:n:m":"c1","cursor:2:n:m":""})",
       "INFO FetchMetricLast load progress done len:2"},
  };
  for (const auto& c : cases) {
    testing::TestApp t;
    auto mc = Context(t, "1");
    testing::WriteFile(t.dir().path() + "/logs/SavePoint.data", c.content);
    RestoreProgress(*mc, t.app());
    EXPECT_TRUE(t.Logged(c.line)) << c.content;
    EXPECT_EQ(mc->gCacheCursorInfo.Size(), std::string(c.line).starts_with("INFO") ? 2u : 0u)
        << c.content;
  }
}

TEST(Savepoint, CollectorsSharingTheFileKeepEachOthersCursors) {
  testing::TestApp t;
  auto a = Context(t, "1");
  auto b = Context(t, "2");
  const std::string path = t.dir().path() + "/logs/SavePoint.data";

  // Both start from the same file, then advance their own cursors.
  testing::WriteFile(path, R"({"cursor:1:n:m":"a0","cursor:2:n:m":"b0","cursor:9:n:m":"other"})");
  RestoreProgress(*a, t.app());
  RestoreProgress(*b, t.app());
  a->gCacheCursorInfo.Store("cursor:1:n:m", "a1");
  b->gCacheCursorInfo.Store("cursor:2:n:m", "b1");
  b->gCacheCursorInfo.Store("cursor:2:n:m2", "b2");

  SaveProgress(*a, t.app());
  SaveProgress(*b, t.app());  // the last writer must not put back a's stale "a0"
  EXPECT_EQ(
      testing::ReadFile(path),
      R"({"cursor:1:n:m":"a1","cursor:2:n:m":"b1","cursor:2:n:m2":"b2","cursor:9:n:m":"other"})");
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast save progress done len:2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A file that went bad is replaced by this collector's own entries.
  testing::WriteFile(path, "garbage");
  SaveProgress(*a, t.app());
  EXPECT_EQ(testing::ReadFile(path), R"({"cursor:1:n:m":"a1"})");
}

// With the log on standard output nothing creates the log directory: saving does.
TEST(Savepoint, SavingCreatesAMissingDirectory) {
  testing::TestApp t;
  const std::string dir = t.dir().path() + "/state/deeper";
  Account a;
  a.log_dir = dir;
  a.id = "1";
  a.gCacheCursorInfo.Store("cursor:1:n:m", "c1");
  SaveProgress(a, t.app());
  EXPECT_EQ(testing::ReadFile(dir + "/SavePoint.data"), R"({"cursor:1:n:m":"c1"})");
}

// While the collector runs, the cursors of delivered batches reach the file within a second,
// at most once a second, without a log line; checkpoints are logged.
TEST(Savepoint, WriterSavesChangedCursorsOnceASecond) {
  testing::TestApp t;
  auto a = Context(t, "1");
  const std::string path = a->log_dir + "SavePoint.data";
  ProgressWriter writer(a->gCacheCursorInfo, ProgressFilePath(a->log_dir), a->id, t.app());
  auto& cursors = a->gCacheCursorInfo;
  std::vector<std::string> file;  // the file as each second begins
  t.clock().OnSleep([&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    file.push_back(std::filesystem::exists(path) ? testing::ReadFile(path) : "");
    switch (file.size()) {
      case 1:  // two batches within one second: one write
        cursors.Store("cursor:1:n:m", "c1");
        writer.Changed();
        cursors.Store("cursor:1:n:m", "c2");
        writer.Changed();
        break;
      case 3:  // stored but not reported: no write
        cursors.Store("cursor:1:n:m", "c3");
        break;
      case 4:
        writer.Changed();
        break;
      case 5:
        t.Stop();
        break;
    }
  });
  writer.Run();
  const std::string c2 = R"({"cursor:1:n:m":"c2"})", c3 = R"({"cursor:1:n:m":"c3"})";
  EXPECT_EQ(file, (std::vector<std::string>{"", c2, c2, c2, c3}));
  EXPECT_FALSE(t.Logged("FetchMetricLast save progress done"));
  EXPECT_FALSE(t.Logged("LogFileWrite write len"));

  cursors.Store("cursor:1:n:m", "c4");
  writer.Checkpoint();
  EXPECT_EQ(testing::ReadFile(path), R"({"cursor:1:n:m":"c4"})");
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast save progress done len:1"));
}

TEST(Savepoint, NothingToSaveLeavesTheFileAlone) {
  testing::TestApp t;
  auto a = Context(t, "1");
  SaveProgress(*a, t.app());
  EXPECT_FALSE(std::filesystem::exists(t.dir().path() + "/logs/SavePoint.data"));
}

}  // namespace
}  // namespace obv::metrics
