// Cursor and BatchExport: generated records page through without gaps or duplicates, a cursor
// always yields the same batch, and the documented value function holds.
#include "cloudsim/monitor_data.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sim_fixture.h"
#include "utils/tools/helpers.h"

namespace obv::cloudsim {
namespace {

using namespace testing;
using std::chrono::minutes;
using std::chrono::seconds;

// Opens cursors with the Cursor operation, reads them with BatchExport and compares the records
// with the documented value function and with lists worked out from the clock. OpenCursor and
// Export wrap the two calls, and a caller passes the cursor of each batch to the next Export. Time
// moves only when a test advances the fake clock. The start time is 20 seconds past a full minute,
// so rounding to period boundaries shows in the expected numbers.
constexpr int64_t kNowS = 1700000000;  // the fake clock's start

// The end time is the largest int64, so these cursors have no end and can be read on as the clock
// advances. Matchers are sent only when given.
std::string OpenCursor(SimFixture& f, const std::string& metric, int64_t period, int64_t start_ms,
                       const Cred& cred = kAk1, const std::string& matchers = "") {
  std::map<std::string, std::string> p{{"Namespace", "nbx_vmk_dashboard"},
                                       {"Metric", metric},
                                       {"Period", std::to_string(period)},
                                       {"StartTime", std::to_string(start_ms)},
                                       {"EndTime", "9223372036854775807"}};
  if (!matchers.empty()) p["Matchers"] = matchers;
  const auto r = f.Rpc("Cursor", p, cred);
  EXPECT_EQ(r.status, 200) << r.body;
  return Body(r)["Cursor"];
}

// The metric has to be the one the cursor was opened for, since BatchExport refuses a cursor of
// another metric. Callers that read "disk" must therefore pass it.
nlohmann::json Export(SimFixture& f, const std::string& cursor, int64_t length,
                      const Cred& cred = kAk1, const std::string& metric = "cpu_total") {
  const auto r = f.Rpc("BatchExport",
                       {{"Namespace", "nbx_vmk_dashboard"},
                        {"Metric", metric},
                        {"Cursor", cursor},
                        {"Length", std::to_string(length)}},
                       cred);
  EXPECT_EQ(r.status, 200) << r.body;
  return Body(r);
}

// Dimensions are an array of label and value pairs, so the label has to be searched for. A missing
// label gives an empty string.
std::string Dim(const nlohmann::json& rec, const std::string& label) {
  for (const auto& d : rec["Dimensions"])
    if (d["Label"] == label) return d["Value"];
  return "";
}

// Hash and slot are added and taken modulo 10000: 8594 + 28333332 = 28341926 leaves 1926, which is
// 19.26 in hundredths. The slot is the timestamp divided by the period, so the next minute adds
// one hundredth.
TEST(CloudsimMonitor, ValueFunctionAsDocumented) {
  // Worked out by hand: FNV-1a("i-1/cpu_total/Average") mod 10000 = 8594; slot 28333332.
  EXPECT_DOUBLE_EQ(RecordValue("i-1", "cpu_total", "Average", 1699999920000, 60), 19.26);
  // A series with a further dimension is keyed by its values joined with a comma.
  EXPECT_DOUBLE_EQ(RecordValue("i-2,/dev/b", "disk", "Average", 1699999920000, 60), 5.4);
  // One period later the value rises by 0.01.
  EXPECT_DOUBLE_EQ(RecordValue("i-1", "cpu_total", "Average", 1699999980000, 60), 19.27);
}

TEST(CloudsimMonitor, ValuesAreWrittenAtTheirShortest) {
  // Covers every remainder modulo 10000, from 0 to 99.99.
  for (uint32_t n = 0; n < 10000; ++n) {
    std::string out;
    AppendHundredths(out, n);
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), n / 100.0) << out;
    // The shortest form of that double (JSON libraries add ".0" to whole numbers).
    const auto shortest = nlohmann::json(n / 100.0).dump();
    // For n = 1900 the library writes 19.0, so 19 is accepted too. For n = 540 only 5.4 passes;
    // 5.40 would be the same number but not its shortest form.
    ASSERT_TRUE(shortest == out || shortest == out + ".0") << out << " vs " << shortest;
  }
}

TEST(CloudsimMonitor, PagesThroughEveryRecordOnceAcrossTime) {
  SimFixture f;
  const int64_t start_ms = kNowS * 1000 - 5 * 60 * 1000;
  std::string cursor = OpenCursor(f, "cpu_total", 60, start_ms);
  // A multiset keeps duplicates, so a record served twice makes the final comparison fail, as a
  // lost one does.
  std::multiset<std::pair<std::string, int64_t>> seen;
  // Reads until a batch is empty and leaves cursor at the position reached, from which the second
  // call goes on. The guard ends a cursor that makes no progress.
  auto drain = [&] {
    for (int guard = 0; guard < 100; ++guard) {
      // Three records a batch do not divide the five series evenly, so batches also end in the
      // middle of a period.
      const auto b = Export(f, cursor, 3);
      ASSERT_EQ(b["Code"], 200);
      ASSERT_LE(b["DataResults"].size(), 3u);
      EXPECT_EQ(b["Length"], b["DataResults"].size());
      for (const auto& rec : b["DataResults"]) {
        const std::string id = Dim(rec, "instanceId");
        const int64_t ts = rec["Timestamp"];
        seen.emplace(id, ts);
        EXPECT_EQ(rec["Namespace"], "nbx_vmk_dashboard");
        EXPECT_EQ(rec["Metric"], "cpu_total");
        EXPECT_EQ(rec["Period"], 60);
        EXPECT_EQ(Dim(rec, "userId"), "100");
        EXPECT_EQ(rec["Dimensions"].size(), 2u);
        for (const char* st : {"Average", "Maximum"})
          EXPECT_DOUBLE_EQ(rec["Measurements"][st].get<double>(),
                           RecordValue(id, "cpu_total", st, ts, 60));
        // A record is served only when its whole period has passed.
        EXPECT_LE(ts + 60000, f.clock.Now().time_since_epoch() / std::chrono::milliseconds(1));
      }
      // Also taken from the empty batch, since reading resumes from it after the clock has moved.
      cursor = b["Cursor"];
      ASSERT_FALSE(cursor.empty());
      if (b["DataResults"].empty()) {
        EXPECT_EQ(b["HasNext"], false);
        return;
      }
    }
    FAIL() << "no end";
  };
  drain();
  // At first four periods have ended. These 187 seconds complete three more, so the second drain
  // has to add 15 records to the first 20.
  f.clock.Advance(minutes(3) + seconds(7));
  drain();

  // Expected: every series in every period from the first one at or after StartTime to the
  // last one that has ended by now.
  std::multiset<std::pair<std::string, int64_t>> want;
  const int64_t now_ms = (kNowS + 187) * 1000;
  // Rounds the start up to a full minute, here from 1699999700000 to 1699999740000. Seven periods
  // of five series follow, 35 records in all.
  for (int64_t t = (start_ms + 59999) / 60000 * 60000; t + 60000 <= now_ms; t += 60000)
    for (const char* id : {"i-1", "i-2", "i-g01", "i-g02", "i-g03"}) want.emplace(id, t);
  EXPECT_EQ(seen, want);
}

TEST(CloudsimMonitor, SameCursorSameBatch) {
  SimFixture f;
  // Ten minutes back leaves nine ended periods of five series, 45 records. b1 takes the first
  // seven and b2 the next seven.
  const std::string c0 = OpenCursor(f, "cpu_total", 60, kNowS * 1000 - 10 * 60 * 1000);
  const auto b1 = Export(f, c0, 7);
  const std::string c1 = b1["Cursor"];
  const auto b2 = Export(f, c1, 7);
  // Retrying or restarting from a saved cursor repeats the batch and the next cursor.
  const auto again1 = Export(f, c0, 7);
  const auto again2 = Export(f, c1, 7);
  EXPECT_EQ(again1["DataResults"], b1["DataResults"]);
  EXPECT_EQ(again1["Cursor"], b1["Cursor"]);
  EXPECT_EQ(again2["DataResults"], b2["DataResults"]);
  EXPECT_NE(b1["DataResults"], b2["DataResults"]);
  EXPECT_EQ(b1["HasNext"], true);

  // A full batch is repeated exactly later on; one that stopped at "now" keeps its records
  // first and grows by what became due since.
  std::string tail = c1;
  nlohmann::json last;
  for (int i = 0; i < 100; ++i) {
    last = Export(f, tail, 1000);
    // Stops before tail is advanced, so tail remains the cursor that produced last and the same
    // request can be repeated later.
    if (last["HasNext"] == false) break;
    tail = last["Cursor"];
  }
  f.clock.Advance(minutes(2));
  const auto later_full = Export(f, c1, 7);
  EXPECT_EQ(later_full["DataResults"], b2["DataResults"]);
  const auto later_tail = Export(f, tail, 1000);
  // Two minutes complete two more periods. This has to be an ASSERT, because the loop below
  // indexes later_tail by the size of the older batch.
  ASSERT_GT(later_tail["DataResults"].size(), last["DataResults"].size());
  for (size_t i = 0; i < last["DataResults"].size(); ++i)
    EXPECT_EQ(later_tail["DataResults"][i], last["DataResults"][i]);
}

TEST(CloudsimMonitor, ConcurrentRequestsSeeTheSameData) {
  SimFixture f;
  const std::string c = OpenCursor(f, "cpu_total", 60, kNowS * 1000 - 10 * 60 * 1000);
  // Signed once and then only read, so the threads can share it.
  const auto req =
      SignRpc(kAk1, kMonitorHost, "BatchExport", {{"Cursor", c}, {"Length", "20"}}, f.clock.Now())
          .request;
  // The series tables are built on first use, here by several threads at once.
  std::vector<std::string> results(4);
  {
    // The jthreads join when this block ends, so the results are compared only after the last
    // write.
    std::vector<std::jthread> threads;
    for (auto& r : results)
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) r = Body(f.sim.Handle(req))["DataResults"].dump();
      });
  }
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  // Four threads make ten requests of 20 records each, 800 in all. A lost update of the counter
  // would show here.
  EXPECT_EQ(f.Stats()["operations"]["monitor:BatchExport"]["items"], 4 * 10 * 20);
}

TEST(CloudsimMonitor, CursorFormatAndMark) {
  SimFixture f("monitor: {cursor_mark: v2.5}\n");
  // The start 1699999700000 is no multiple of 300 s, so the cursor has to begin at 1699999800000.
  const int64_t start_ms = kNowS * 1000 - 300000;
  const std::string c = OpenCursor(f, "cpu_total", 300, start_ms);
  ASSERT_TRUE(c.starts_with("v2.5"));
  // The whole cursor goes into the decoder, mark included, and what comes out has to parse as
  // JSON.
  auto raw = tools::Base64DecodeWrapper(c);
  ASSERT_TRUE(raw);
  const auto j = nlohmann::json::parse(*raw);
  EXPECT_EQ(j["window"], 300);
  EXPECT_EQ(j["startTime"], (start_ms + 299999) / 300000 * 300000);  // the next 300 s boundary
  // The end time that OpenCursor sends has to come through without losing digits.
  EXPECT_EQ(j["endTime"], INT64_MAX);
  EXPECT_EQ(j["namespace"], "nbx_vmk_dashboard");
  EXPECT_EQ(j["metric"], "cpu_total");
  // Decoding gives back what was encoded.
  auto back = DecodeCursor(c, "v2.5");
  ASSERT_TRUE(back) << back.error().text();
  // Encoding the decoded state with the same mark has to give the identical string, so no field
  // gets lost on the way.
  EXPECT_EQ(EncodeCursor(*back, "v2.5"), c);
}

TEST(CloudsimMonitor, LengthDefaultAndCap) {
  SimFixture f("monitor: {default_length: 4, max_length: 6}\n");
  // Twenty minutes hold far more than six records, so the batch sizes below come from the limits
  // and not from a lack of data.
  const std::string c = OpenCursor(f, "cpu_total", 60, kNowS * 1000 - 20 * 60 * 1000);
  // A length of zero means the default, whereas a negative one is an error.
  EXPECT_EQ(Export(f, c, 0)["DataResults"].size(), 4u);
  // A length above the maximum is cut to it without an error.
  EXPECT_EQ(Export(f, c, 100)["DataResults"].size(), 6u);
  EXPECT_EQ(Export(f, c, 2)["DataResults"].size(), 2u);
  const auto r = f.Rpc("BatchExport", {{"Cursor", c}, {"Length", "-1"}});
  EXPECT_EQ(Body(r)["Code"], "InvalidParameter");
}

TEST(CloudsimMonitor, SeriesFanOutOverMultiValuedDimensions) {
  SimFixture f;
  // Two minutes back from 20 seconds past the minute leaves just one ended period, so each record
  // below is a series of its own.
  const std::string c = OpenCursor(f, "disk", 60, kNowS * 1000 - 120000);
  const auto b = Export(f, c, 100, kAk1, "disk");
  ASSERT_EQ(b["DataResults"].size(), 2u);  // only i-2 has a device, and it has two
  EXPECT_EQ(Dim(b["DataResults"][0], "device"), "/dev/a");
  EXPECT_EQ(Dim(b["DataResults"][1], "device"), "/dev/b");
  const int64_t ts = b["DataResults"][1]["Timestamp"];
  EXPECT_DOUBLE_EQ(b["DataResults"][1]["Measurements"]["Average"].get<double>(),
                   RecordValue("i-2,/dev/b", "disk", "Average", ts, 60));
}

TEST(CloudsimMonitor, EachAccountSeesItsOwnInstancesAndMatchersFilter) {
  SimFixture f;
  const int64_t start = kNowS * 1000 - 120000;  // one period has ended since
  auto ids = [&](const std::string& cursor, const Cred& cred) {
    std::vector<std::string> out;
    // Kept in a variable so that the batch outlives the loop over its records.
    const auto batch = Export(f, cursor, 100, cred);
    for (const auto& rec : batch["DataResults"]) out.push_back(Dim(rec, "instanceId"));
    return out;
  };
  const Cred other{"AK-OTHER", "other", ""};
  EXPECT_EQ(ids(OpenCursor(f, "cpu_total", 60, start, other), other),
            std::vector<std::string>{"i-other"});
  const auto wrong_user = OpenCursor(f, "cpu_total", 60, start, kAk1,
                                     R"([{"Label":"userId","Value":"200","Operator":"EQUALS"}])");
  // A matcher only narrows what the account owns. Asking for another user id gives an empty batch,
  // not an error and not foreign data.
  EXPECT_TRUE(ids(wrong_user, kAk1).empty());
  const auto not_i1 =
      OpenCursor(f, "cpu_total", 60, start, kAk1,
                 R"([{"Label":"userId","Value":"100","Operator":"EQUALS"},)"
                 R"({"Label":"instanceId","Value":"i-1","Operator":"NOT_EQUALS"}])");
  // The matchers have to hold together, and the remaining series keep their order.
  EXPECT_EQ(ids(not_i1, kAk1), (std::vector<std::string>{"i-2", "i-g01", "i-g02", "i-g03"}));
}

TEST(CloudsimMonitor, FilteredPagingHasNoGapsOrDuplicates) {
  SimFixture f;
  // The excluded series lies between others, so the paging position has to stay right while i-g02
  // is skipped in each period.
  const auto c0 = OpenCursor(f, "cpu_total", 60, kNowS * 1000 - 5 * 60000, kAk1,
                             R"([{"Label":"instanceId","Value":"i-g02","Operator":"NOT_EQUALS"}])");
  std::set<std::pair<std::string, int64_t>> seen;
  size_t total = 0;
  std::string c = c0;
  // 16 records at two a batch take eight calls and one more for the empty batch; the limit of 50
  // only stops an endless loop.
  for (int i = 0; i < 50; ++i) {
    const auto b = Export(f, c, 2);
    for (const auto& rec : b["DataResults"]) {
      seen.emplace(Dim(rec, "instanceId"), rec["Timestamp"].get<int64_t>());
      ++total;
    }
    c = b["Cursor"];
    if (b["DataResults"].empty()) break;
  }
  // The set drops repeated records and total does not, so equal numbers mean no duplicates. The
  // next check rules out gaps.
  EXPECT_EQ(total, seen.size());
  EXPECT_EQ(total, 4u * 4u);  // four periods have ended, four series match
}

TEST(CloudsimMonitor, BoundedCursorEnds) {
  SimFixture f;
  // The range goes from 1699999400 to 1699999520 in seconds. The periods at 1699999440 and
  // 1699999500 start within it, and the second counts although it ends after the range.
  const int64_t start = kNowS * 1000 - 10 * 60000;
  const auto r = f.Rpc("Cursor", {{"Namespace", "nbx_vmk_dashboard"},
                                  {"Metric", "cpu_total"},
                                  {"Period", "60"},
                                  {"StartTime", std::to_string(start)},
                                  {"EndTime", std::to_string(start + 120000)}});
  auto b = Export(f, Body(r)["Cursor"], 1000);
  EXPECT_EQ(b["DataResults"].size(), 2u * 5u);  // two periods before the end
  EXPECT_EQ(b["Cursor"], "");                   // nothing will follow
}

TEST(CloudsimMonitor, OldPositionsStartAtTheRetention) {
  SimFixture f("monitor: {retention: 10m}\n");
  // A start of 0 would mean the year 1970. The position is moved up to ten minutes before now, so
  // no record may be older than that.
  const auto b = Export(f, OpenCursor(f, "cpu_total", 60, 0), 1000);
  ASSERT_FALSE(b["DataResults"].empty());
  EXPECT_GE(b["DataResults"][0]["Timestamp"].get<int64_t>(), (kNowS - 600) * 1000);
}

TEST(CloudsimMonitor, CraftedCursorsNeverBreakTheServer) {
  SimFixture f;
  // The integer division cuts the time to a full minute before going ten minutes back, so the
  // start lies on a period boundary.
  CursorState c{"nbx_vmk_dashboard", "cpu_total", 60, kNowS / 60 * 60000 - 600000};
  // Encodes the state directly, without the Cursor operation, so values that operation would
  // refuse reach BatchExport.
  auto batch = [&](const CursorState& s) {
    return f.Rpc("BatchExport", {{"Cursor", EncodeCursor(s, "")}, {"Length", "1000"}});
  };
  auto bad_window = c;
  // Multiplied by 1000 for milliseconds this window would overflow an int64, so the cursor has to
  // be refused.
  bad_window.window = 4000000000000000000;
  EXPECT_EQ(Body(batch(bad_window))["Code"], "InvalidCursor");
  auto far = c;
  // Adding one period to this start would overflow an int64. The expected answer is an empty batch
  // with status 200.
  far.start_ms = INT64_MAX - 5;
  far.offset = INT64_MAX;
  auto r = batch(far);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Body(r)["DataResults"].empty());
  auto past_end = c;
  past_end.offset = 1000;  // beyond the last series: the period is done
  r = batch(past_end);
  ASSERT_EQ(r.status, 200);
  // An offset behind the five series moves on to the next period, so the first record is one
  // minute after the start.
  EXPECT_EQ(Body(r)["DataResults"][0]["Timestamp"], c.start_ms + 60000);
  auto bad_matcher = c;
  // The matcher has neither value nor operator. Within a cursor this is InvalidCursor, while the
  // same gap in a Cursor request is InvalidParameter.
  bad_matcher.matchers = nlohmann::json::array({{{"Label", "a"}}});
  EXPECT_EQ(Body(batch(bad_matcher))["Code"], "InvalidCursor");
}

TEST(CloudsimMonitor, RefusedRequests) {
  SimFixture f;
  // A valid cursor, needed for the case in which it is sent together with another metric.
  const std::string c = OpenCursor(f, "cpu_total", 60, kNowS * 1000);
  struct Case {
    const char* name;
    const char* action;
    std::map<std::string, std::string> params;
    int status;
    const char* code;
  };
  const std::map<std::string, std::string> base{
      {"Namespace", "nbx_vmk_dashboard"}, {"Metric", "cpu_total"}, {"Period", "60"}};
  // Copies the valid request and changes one parameter, or removes it when the value is null, so
  // each case differs from a good request in one point.
  auto with = [&](const char* k, const char* v) {
    auto p = base;
    if (v)
      p[k] = v;
    else
      p.erase(k);
    return p;
  };
  // Unknown names answer 404 and the other cases 400. The case with EndTime 5 sends no start time,
  // so it relies on the default start being later than that.
  const Case cases[] = {
      {"unknown metric", "Cursor", with("Metric", "nope"), 404, "ResourceNotFound"},
      {"unknown namespace", "Cursor", with("Namespace", "nbx_none"), 404, "ResourceNotFound"},
      {"period not kept", "Cursor", with("Period", "15"), 400, "InvalidParameter"},
      {"period not a number", "Cursor", with("Period", "abc"), 400, "InvalidParameter"},
      {"no namespace", "Cursor", with("Namespace", nullptr), 400, "MissingParameter"},
      {"bad matchers", "Cursor", with("Matchers", "[{\"Label\":\"a\"}]"), 400, "InvalidParameter"},
      {"unknown operator", "Cursor",
       with("Matchers", R"([{"Label":"a","Value":"b","Operator":"LIKE"}])"), 400,
       "InvalidParameter"},
      {"end before start", "Cursor", with("EndTime", "5"), 400, "InvalidParameter"},
      {"no cursor", "BatchExport", {}, 400, "MissingParameter"},
      {"garbage cursor", "BatchExport", {{"Cursor", "%%%not base64"}}, 400, "InvalidCursor"},
      {"cursor of another metric",
       "BatchExport",
       {{"Cursor", c}, {"Metric", "disk"}},
       400,
       "InvalidCursor"},
  };
  for (const auto& k : cases) {
    const auto r = f.Rpc(k.action, k.params);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(Body(r)["Code"], k.code) << k.name;
  }
  // Eight of the cases go to Cursor. The successful OpenCursor call is not an error, and the
  // BatchExport refusals are counted under their own operation.
  EXPECT_EQ(f.Stats()["operations"]["monitor:Cursor"]["errors"], 8);
}

}  // namespace
}  // namespace obv::cloudsim
