#include "metrics/progress/savepoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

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

  // A file that went bad is kept aside; the other accounts' cursors go back as a last read them.
  testing::WriteFile(path, "garbage");
  SaveProgress(*a, t.app());
  EXPECT_EQ(testing::ReadFile(path),
            R"({"cursor:1:n:m":"a1","cursor:2:n:m":"b0","cursor:9:n:m":"other"})");
  EXPECT_EQ(testing::ReadFile(path + ".damaged-20231114T221320Z"), "garbage");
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

// A progress file that cannot be read or parsed, as a collector of account 1 meets it.
struct Damage {
  const char* name;
  std::function<void(const std::string& path)> make;
  // Other accounts' cursors still readable in it.
  std::map<std::string, std::string> readable;
  bool kept_aside = true;
  bool needs_permissions = false;
};

const std::string kFile = R"({"cursor:1:n:m":"a0","cursor:2:n:m":"b0","cursor:9:n:m":"other"})";

std::vector<Damage> Damages() {
  const auto content = [](std::string text) {
    return [text](const std::string& path) { testing::WriteFile(path, text); };
  };
  return {
      {"Truncated", content(kFile.substr(0, kFile.size() - 5)), {{"cursor:2:n:m", "b0"}}},
      {"Garbage", content(std::string("\x00\x17garbage{\"", 11)), {}},
      {"OneMemberNotText",
       content(R"({"cursor:1:n:m":"a0","cursor:2:n:m":42,"cursor:9:n:m":"other"})"),
       {{"cursor:9:n:m", "other"}}},
      {"OneMemberBroken",
       content(R"({"cursor:1:n:m":"a0","cursor:2:n:m":b0,"cursor:9:n:m":"other"})"),
       {{"cursor:9:n:m", "other"}}},
      {"OneMemberBadEscape",
       content(R"({"cursor:1:n:m":"a0","cursor:2:n:m":"b\q","cursor:9:n:m":"other"})"),
       {{"cursor:9:n:m", "other"}}},
      {"Unreadable",
       [](const std::string& path) {
         testing::WriteFile(path, kFile);
         ::chmod(path.c_str(), 0);
       },
       {},
       true,
       true},
      {"Directory",
       [](const std::string& path) {
         std::filesystem::create_directories(path + "/inside");
         testing::WriteFile(path + "/inside/note", "kept");
       },
       {}},
      // An empty file holds nothing to lose: read as no cursors, not kept aside.
      {"Empty", content(""), {}, false},
  };
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedProgress : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    // Root reads a file whatever its mode: the unreadable case cannot be made.
    if (GetParam().needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "running as root";
    a_ = Context(t_, "1");
    path_ = ProgressFilePath(a_->log_dir);
  }
  void TearDown() override {
    if (a_ == nullptr) return;
    for (const auto& e : std::filesystem::directory_iterator(t_.dir().path() + "/logs"))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add);
  }

  // The names of the files kept aside.
  std::vector<std::string> Aside() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(t_.dir().path() + "/logs")) {
      if (e.path().filename().string().starts_with("SavePoint.data.damaged-"))
        out.push_back(e.path().string());
    }
    return out;
  }
  std::map<std::string, std::string> Saved() const {
    return nlohmann::json::parse(testing::ReadFile(path_))
        .get<std::map<std::string, std::string>>();
  }
  // The damaged original is kept aside as it was, and named in one error line.
  void ExpectKeptAside(const std::string& original) {
    const auto aside = Aside();
    if (!GetParam().kept_aside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(t_.Count("ERROR "), 0u);
      return;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0], path_ + ".damaged-20231114T221320Z");
    if (std::filesystem::is_directory(aside[0])) {
      EXPECT_EQ(testing::ReadFile(aside[0] + "/inside/note"), "kept");
    } else {
      ::chmod(aside[0].c_str(), 0600);
      EXPECT_EQ(testing::ReadFile(aside[0]), original);
    }
    EXPECT_EQ(t_.Count("ERROR "), t_.Count("LogFileReadBytes read file fail") + 1);
    EXPECT_EQ(t_.Count("kept aside as " + aside[0]), 1u);
  }
  std::string Original() {
    GetParam().make(path_);
    if (std::filesystem::is_directory(path_)) return "";
    ::chmod(path_.c_str(), 0600);
    std::string bytes = testing::ReadFile(path_);
    GetParam().make(path_);
    return bytes;
  }

  testing::TestApp t_;
  std::shared_ptr<Account> a_;
  std::string path_;
};

TEST_P(DamagedProgress, AtRestoreTheCursorsThatParseSurvive) {
  const std::string original = Original();
  RestoreProgress(*a_, t_.app());
  for (const auto& [k, v] : GetParam().readable) EXPECT_EQ(a_->gCacheCursorInfo.Load(k), v) << k;

  a_->gCacheCursorInfo.Store("cursor:1:n:m", "a1");
  SaveProgress(*a_, t_.app());
  auto expected = GetParam().readable;
  expected["cursor:1:n:m"] = "a1";
  EXPECT_EQ(Saved(), expected);
  ExpectKeptAside(original);
}

TEST_P(DamagedProgress, AtSaveTheOtherAccountsCursorsSurvive) {
  testing::WriteFile(path_, kFile);
  RestoreProgress(*a_, t_.app());
  std::filesystem::remove(path_);
  const std::string original = Original();

  a_->gCacheCursorInfo.Store("cursor:1:n:m", "a1");
  SaveProgress(*a_, t_.app());
  // Members that still parse, else the cursors as restored.
  EXPECT_EQ(Saved(),
            (std::map<std::string, std::string>{
                {"cursor:1:n:m", "a1"}, {"cursor:2:n:m", "b0"}, {"cursor:9:n:m", "other"}}));
  ExpectKeptAside(original);
}

INSTANTIATE_TEST_SUITE_P(Savepoint, DamagedProgress, ::testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each damaged file gets its own name, even within one second.
TEST(Savepoint, KeptAsideFilesNeverReplaceEachOther) {
  testing::TestApp t;
  auto a = Context(t, "1");
  const std::string path = ProgressFilePath(a->log_dir);
  a->gCacheCursorInfo.Store("cursor:1:n:m", "a1");
  for (const char* bad : {"bad one", "bad two", "bad three"}) {
    testing::WriteFile(path, bad);
    SaveProgress(*a, t.app());
  }
  EXPECT_EQ(testing::ReadFile(path + ".damaged-20231114T221320Z"), "bad one");
  EXPECT_EQ(testing::ReadFile(path + ".damaged-20231114T221320Z-2"), "bad two");
  EXPECT_EQ(testing::ReadFile(path + ".damaged-20231114T221320Z-3"), "bad three");
  EXPECT_EQ(testing::ReadFile(path), R"({"cursor:1:n:m":"a1"})");
}

// Where the path can be neither read nor moved (its folder is a file), nothing is replaced and
// the cursors in memory stay.
TEST(Savepoint, AFileThatCannotBeKeptAsideIsNotReplaced) {
  testing::TestApp t;
  const std::string not_a_dir = t.dir().path() + "/file";
  testing::WriteFile(not_a_dir, "x");
  Account a;
  a.log_dir = not_a_dir;
  a.id = "1";
  a.gCacheCursorInfo.Store("cursor:1:n:m", "c1");
  RestoreProgress(a, t.app());
  EXPECT_TRUE(t.Logged("ERROR FetchMetricLast load progress fail err:"));
  EXPECT_TRUE(t.Logged("cannot keep it aside: rename " + not_a_dir + "/SavePoint.data: "));
  SaveProgress(a, t.app());
  EXPECT_TRUE(t.Logged("ERROR FetchMetricLast save progress fail err:"));
  EXPECT_EQ(testing::ReadFile(not_a_dir), "x");
  EXPECT_EQ(a.gCacheCursorInfo.Load("cursor:1:n:m"), "c1");
}

// Other members are copied as the file has them; the file comes out in key order, one member
// per key (the last), without spaces; our own texts are escaped.
TEST(Savepoint, OtherMembersAreCopiedThroughInKeyOrder) {
  testing::TestApp t;
  auto a = Context(t, "1");
  const std::string path = ProgressFilePath(a->log_dir);
  testing::WriteFile(path,
                     "{ \"cursor:9:n:b\" :\n \"x\\\"y\", \"cursor:9:n:a\":\"1\","
                     "\"cursor:9:n:\\u00e9\":\"e\",\"cursor:9:n:a\":\"2\"}\n");
  RestoreProgress(*a, t.app());
  EXPECT_EQ(a->gCacheCursorInfo.Load("cursor:9:n:a"), "2");
  EXPECT_EQ(a->gCacheCursorInfo.Load("cursor:9:n:b"), "x\"y");
  EXPECT_EQ(a->gCacheCursorInfo.Load("cursor:9:n:\u00e9"), "e");
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast load progress done len:3"));

  a->gCacheCursorInfo.Store("cursor:1:n:m", "q\"\n\xff");
  SaveProgress(*a, t.app());
  EXPECT_EQ(testing::ReadFile(path),
            "{\"cursor:1:n:m\":\"q\\\"\\n\xef\xbf\xbd\",\"cursor:9:n:a\":\"2\","
            "\"cursor:9:n:b\":\"x\\\"y\",\"cursor:9:n:\\u00e9\":\"e\"}");
  EXPECT_FALSE(std::filesystem::exists(path + ".damaged-20231114T221320Z"));
}

}  // namespace
}  // namespace obv::metrics
