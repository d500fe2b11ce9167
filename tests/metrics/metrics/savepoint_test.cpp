/*
 * Exercises saving and restoring of cursors in one JSON file that several collectors may share.
 * Restoring fills a collector's in-memory cursor cache from the file; saving merges the
 * collector's own entries back into what the file holds at that moment. The tests write and read
 * the file directly, so they pin its path, its accepted shape and its exact text. Keys carry the
 * account identity, which is how a save tells its own cursors from those of others.
 */
#include "metrics/metrics/savepoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_app.h"

namespace obv::metrics {
namespace {

// Builds a context for one account whose log directory lies inside the test app's own directory.
// The directory is created here because tests write the file before any save has run. EXPECT is
// used since gtest's ASSERT macros cannot appear in a function that returns a value.
std::shared_ptr<MetricContext> Context(testing::TestApp& t, const std::string& uid) {
  auto mc = LoadConfig("credential: {user_id: '" + uid + "', access_key: AK, access_secret: s}\n" +
                           "serverconf: {log_dir: '" + t.dir().path() + "/logs/'}\n",
                       false, t.app());
  EXPECT_TRUE(mc.has_value());
  std::filesystem::create_directories(t.dir().path() + "/logs");
  return *mc;
}

TEST(Savepoint, PathRules) {
  // An empty directory gives a bare relative name, not one at the file system root.
  EXPECT_EQ(ProgressFilePath(""), "SavePoint.data");
  EXPECT_EQ(ProgressFilePath("logs"), "logs/SavePoint.data");
  EXPECT_EQ(ProgressFilePath("logs/"), "logs/SavePoint.data");
  EXPECT_EQ(ProgressFilePath("/var/obv"), "/var/obv/SavePoint.data");
}

TEST(Savepoint, RestoreRejectsOtherShapes) {
  // Only a flat object with string values is accepted. One wrong value rejects the whole file,
  // while an empty cursor string still counts as an entry.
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
    // The level of the expected log line doubles as the expected outcome: INFO means both entries
    // were cached, ERROR means the cache stayed empty.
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
  // Restoring loads entries of other accounts as well, so a and b each hold a copy of the other's
  // cursor that goes stale as soon as its owner moves on.
  RestoreProgress(*a, t.app());
  RestoreProgress(*b, t.app());
  a->gCacheCursorInfo.Store("cursor:1:n:m", "a1");
  b->gCacheCursorInfo.Store("cursor:2:n:m", "b1");
  b->gCacheCursorInfo.Store("cursor:2:n:m2", "b2");

  SaveProgress(*a, t.app());
  SaveProgress(*b, t.app());  // the last writer must not put back a's stale "a0"
  // The comparison is on exact text, so keys must come out sorted. Account 9 belongs to neither
  // collector, yet its entry survives both saves.
  EXPECT_EQ(
      testing::ReadFile(path),
      R"({"cursor:1:n:m":"a1","cursor:2:n:m":"b1","cursor:2:n:m2":"b2","cursor:9:n:m":"other"})");
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast save progress done len:2"));
  // No temporary file may remain next to the target once a save is done.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A file that went bad is replaced by this collector's own entries.
  testing::WriteFile(path, "garbage");
  // The cache of a still holds the restored entries of accounts 2 and 9, but only its own
  // account's cursor is written.
  SaveProgress(*a, t.app());
  EXPECT_EQ(testing::ReadFile(path), R"({"cursor:1:n:m":"a1"})");
}

// With the log on standard output nothing creates the log directory: saving does.
TEST(Savepoint, SavingCreatesAMissingDirectory) {
  testing::TestApp t;
  // Two levels are missing, so creating just the last one would not be enough. The Context helper
  // is not used because it makes the directory itself.
  const std::string dir = t.dir().path() + "/state/deeper";
  auto mc = LoadConfig(
      "credential: {user_id: '1', access_key: AK, access_secret: s}\n"
      "serverconf: {log_dest: 1, log_dir: '" +
          dir + "'}\n",
      false, t.app());
  ASSERT_TRUE(mc.has_value());
  (*mc)->gCacheCursorInfo.Store("cursor:1:n:m", "c1");
  SaveProgress(**mc, t.app());
  EXPECT_EQ(testing::ReadFile(dir + "/SavePoint.data"), R"({"cursor:1:n:m":"c1"})");
}

// With an empty cache no file is created, not even one holding an empty object.
TEST(Savepoint, NothingToSaveLeavesTheFileAlone) {
  testing::TestApp t;
  auto a = Context(t, "1");
  SaveProgress(*a, t.app());
  EXPECT_FALSE(std::filesystem::exists(t.dir().path() + "/logs/SavePoint.data"));
}

}  // namespace
}  // namespace obv::metrics
