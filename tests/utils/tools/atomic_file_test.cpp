/*
 * Checks that a file is replaced whole or not at all, and that files moved aside do not overwrite
 * each other. AtomicFile collects appended text in path + ".tmp" and renames that over the target
 * on Commit, so readers see the old content until then. An empty Status means success, which is
 * why a good Commit is tested with EXPECT_FALSE.
 */
#include "utils/tools/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_app.h"

namespace obv::tools {
namespace {

TEST(AtomicFile, ContentLargerThanTheBufferArrivesWhole) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  testing::WriteFile(path, "old");
  std::string expected;
  {
    // The text comes to 324 bytes against a buffer of 7, and the parts differ in length, so
    // appends cross the buffer's end at varying places.
    AtomicFile f(path, /*buffer_size=*/7);
    for (int i = 0; i < 100; ++i) {
      const std::string part = std::to_string(i) + (i % 3 == 0 ? "," : "");
      f.Append(part);
      f.Append('|');
      expected += part + "|";
    }
    EXPECT_EQ(testing::ReadFile(path), "old");  // nothing shows before the commit
    EXPECT_EQ(f.size(), expected.size());
    EXPECT_FALSE(f.Commit(/*sync=*/true));
  }
  EXPECT_EQ(testing::ReadFile(path), expected);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicFile, AFailedOrDroppedWriteLeavesTheTargetAlone) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  testing::WriteFile(path, "old");
  {
    // Leaves the scope without a Commit: destruction alone must remove the temporary file.
    AtomicFile dropped(path);
    dropped.Append("new");
  }
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A folder cannot be replaced by a file: the rename fails, the folder stays.
  std::filesystem::create_directories(dir.File("d/inner"));
  AtomicFile over_dir(dir.File("d"));
  over_dir.Append("x");
  const Status err = over_dir.Commit(false);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("rename " + dir.File("d.tmp") + ": ")) << err->text();
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("d/inner")));
  // over_dir is still alive here, so the failed Commit itself has removed the temporary file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("d.tmp")));

  // Neither the constructor nor Append reports that the folder is missing; the error comes out at
  // Commit, so its result must be checked.
  AtomicFile no_dir(dir.File("missing/f"));
  no_dir.Append("x");
  EXPECT_TRUE(no_dir.Commit(false).has_value());
}

TEST(AtomicFile, MoveAsideNeverReplacesAnEarlierFile) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  // The first file gets the plain suffix and later ones count from 2.
  for (const char* content : {"one", "two", "three"}) {
    testing::WriteFile(path, content);
    ASSERT_TRUE(MoveAside(path, ".old").has_value());
  }
  EXPECT_EQ(testing::ReadFile(path + ".old"), "one");
  EXPECT_EQ(testing::ReadFile(path + ".old-2"), "two");
  EXPECT_EQ(testing::ReadFile(path + ".old-3"), "three");
  EXPECT_FALSE(std::filesystem::exists(path));

  const auto missing = MoveAside(dir.File("nothing"), ".old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("rename " + dir.File("nothing") + ": "));
}

}  // namespace
}  // namespace obv::tools
