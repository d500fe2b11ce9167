/*
 * Covers the small helpers for log texts, base64, save files and cancellable sleeping, together
 * with the sharded map and the token bucket. TestApp supplies a temporary folder, a captured log
 * and a fake clock, so elapsed times are exact and log lines can be checked. Only the sleep test
 * switches to the real clock, because there a second thread has to interrupt a running wait.
 */
#include "utils/tools/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_app.h"
#include "utils/tools/sharded_map.h"
#include "utils/tools/token_bucket.h"

namespace obv::tools {
namespace {

using namespace std::chrono;

// Milliseconds are cut, not rounded: 1999999 ns gives 1ms. The suffix changes at exactly 60 s and
// 120 s, so one nanosecond short of two minutes is still over1m.
TEST(Helpers, SinceInMilliSecondsThresholds) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {milliseconds(250), "250ms"},
      {nanoseconds(1999999), "1ms"},
      {seconds(59) + milliseconds(999), "59999ms"},
      {seconds(60), "60000ms, over1m"},
      {seconds(61), "61000ms, over1m"},
      {nanoseconds(119999999999LL), "119999ms, over1m"},
      {seconds(120), "120000ms, over2m"},
  };
  for (const auto& c : cases) EXPECT_EQ(SinceInMilliSecondsByDuration(c.d), c.text);

  testing::TestApp t;
  const auto start = t.clock().Now();
  t.clock().Advance(seconds(61));
  EXPECT_EQ(SinceInMilliSeconds(start, t.app()), "61000ms, over1m");
}

TEST(Helpers, StringfyErrorJoinsLines) {
  EXPECT_EQ(StringfyError(Status{}), "<nil>");
  // A \r\n pair becomes one semicolon, not two, and a lone \r counts as a line end too.
  EXPECT_EQ(StringfyError(Error("a\nb\r\nc\rd")), "a;b;c;d");
}

// In the third case the 199 letters and the \r fill the 200 characters and the \n is cut off; the
// \r left alone still turns into one semicolon.
TEST(Helpers, ExcerptCutsThenJoinsLines) {
  const struct {
    std::string text;
    size_t n;
    std::string excerpt;
  } cases[] = {
      {"a\r\nb\nc", 200, "a;b;c"},
      {"{\"a\":1,\r\n\"b\":2}\n", 200, "{\"a\":1,;\"b\":2};"},
      {std::string(199, 'x') + "\r\nrest", 200, std::string(199, 'x') + ";"},  // a cut line end
      {std::string(300, 'x'), 200, std::string(200, 'x')},
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.text, c.n), c.excerpt) << c.text;
}

TEST(Helpers, Base64DecodeWrapper) {
  const struct {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {
      {"v2.5e30=", "{}"},  // version prefix dropped, standard padded
      {"v2.2e30=", "{}"},
      {"e30=", "{}"},                             // no prefix: the whole text
      {"eyJhIjoiYj8_PiJ9", "{\"a\":\"b?\?>\"}"},  // URL-safe alphabet
      {"eyJhIjoiYj8/PiJ9", "{\"a\":\"b?\?>\"}"},  // standard alphabet
      {"@@@@", nullptr},
      {"e30", "{}"},     // unpadded: the URL-safe decoding takes it
      {"e3=", nullptr},  // bad padding and not URL-safe either
  };
  for (const auto& c : cases) {
    auto r = Base64DecodeWrapper(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), "Base64DecodeWrapper decode fail");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  EXPECT_EQ(Base64Encode("{}"), "e30=");
  // Encoding pads to groups of four: two bytes leave one = and one byte leaves two.
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
}

TEST(Helpers, FileWriteAndRead) {
  testing::TestApp t;
  const std::string path = t.dir().File("SavePoint.data");

  auto missing = LogFileReadBytes(path, t.app());
  // A file that does not exist is no error: the caller gets empty content and an INFO line, as on
  // a first start.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");
  EXPECT_TRUE(t.Logged("INFO LogFileReadBytes file not exist"));

  ASSERT_FALSE(LogFileWriteBytes(path, "longer content", t.app()));
  // The second text is shorter on purpose. Without truncation the file would read back as "shortr
  // content".
  ASSERT_FALSE(LogFileWriteBytes(path, "short", t.app()));  // truncates
  EXPECT_TRUE(t.Logged("INFO LogFileWrite write len:5, content len:5"));
  auto back = LogFileReadBytes(path, t.app());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "short");
  EXPECT_TRUE(t.Logged("LogFileReadBytes filepath:" + path + ", filelen:5"));

  // A folder in place of the file: open fails and the error comes back.
  EXPECT_TRUE(LogFileWriteBytes(t.dir().path(), "x", t.app()).has_value());
}

// Only a regular file is read: a folder or a named pipe (which would block the open) is an error
// at once.
TEST(Helpers, FileReadRefusesWhatIsNoRegularFile) {
  testing::TestApp t;
  const std::string pipe = t.dir().File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto from_pipe = LogFileReadBytes(pipe, t.app());
  ASSERT_FALSE(from_pipe.has_value());
  EXPECT_EQ(from_pipe.error().text(), "read " + pipe + ": not a regular file");
  const auto from_dir = LogFileReadBytes(t.dir().path(), t.app());
  ASSERT_FALSE(from_dir.has_value());
  EXPECT_EQ(from_dir.error().text(), "read " + t.dir().path() + ": Is a directory");
  EXPECT_EQ(t.Count("ERROR LogFileReadBytes read file fail err:read "), 2u);
}

TEST(Helpers, ContextWrappedSleepEndsOnCancel) {
  testing::TestApp t;
  // The real clock makes the sleep last in real time, so the stop arrives while it is under way.
  t.app().clock = &RealClock();
  // Declared after t, which it uses by reference: the jthread joins in its destructor, before t is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    t.Stop();
  });
  // Would take a minute if the cancellation were not seen.
  ContextWrappedSleep(seconds(60), t.app());
  EXPECT_TRUE(t.app().StopRequested());
}

TEST(Helpers, TimeConsumptionLogsLabelAndDuration) {
  testing::TestApp t;
  // Returns a callable that holds the start time; the line is logged only when it is called, here
  // 1.5 s later on the fake clock.
  auto done = TimeConsumption("FetchMetricLast time_usage", t.app());
  t.clock().Advance(milliseconds(1500));
  done();
  EXPECT_TRUE(t.Logged("INFO FetchMetricLast time_usage 1.5s"));
}

TEST(ShardedMap, LoadStoreUpdateRange) {
  ShardedMap<std::string, int> m;
  EXPECT_FALSE(m.Load("a"));
  m.Store("a", 1);
  m.Store("a", 2);
  // The callback gets a pointer to the current value, or null if the key is absent. The value it
  // returns is stored, and an empty optional removes the key. So b goes from absent to 10 and then
  // to 11, and a disappears, leaving a size of 1.
  m.Update("b", [](int* cur) { return std::optional<int>(cur ? *cur + 1 : 10); });
  m.Update("b", [](int* cur) { return std::optional<int>(cur ? *cur + 1 : 10); });
  m.Update("a", [](int*) { return std::optional<int>(); });
  EXPECT_FALSE(m.Load("a"));
  EXPECT_EQ(m.Load("b"), 11);
  EXPECT_EQ(m.Size(), 1u);

  // Concurrent writers never lose an update.
  ShardedMap<int, int> counts;
  {
    // The four threads share seven keys, so they meet on the same entries. The block ends by
    // joining them, so Range sees the finished counts: 4 * 1000 = 4000.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i)
          counts.Update(i % 7, [](int* c) { return std::optional<int>(c ? *c + 1 : 1); });
      });
    }
  }
  int total = 0;
  counts.Range([&](int, int v) { total += v; });
  EXPECT_EQ(total, 4000);
}

TEST(TokenBucket, SpacesTakesByTheRate) {
  testing::FakeClock clock;
  TokenBucket bucket(4, clock);  // one token every 250 ms
  std::stop_source stop;
  const auto start = clock.Now();
  // The first token is there at once and the other four cost 250 ms each, 1000 ms in total. The
  // test never advances the clock itself: waiting in Take moves it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.Take(stop.get_token()));
  EXPECT_EQ(clock.Now() - start, milliseconds(1000));
  stop.request_stop();
  // After a stop request Take returns false, so a caller must check the result before going on.
  EXPECT_FALSE(bucket.Take(stop.get_token()));
}

}  // namespace
}  // namespace obv::tools
