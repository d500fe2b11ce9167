/*
 * Runs the pulling of one metric against scripted answers and a test clock: reusing or opening a
 * cursor, exporting batches, writing the points out and looping over passes. PullTest builds a
 * collector over a FakeTransport. A test usually stores a cursor, queues the answers, runs one
 * function and then checks the stored cursor, the sleeps, the requests and the log. Queued answers
 * are used up in the order of the calls, whether cursor, export or remote write, so the queue has
 * to count retries too. A handler, where set, answers once the queue is empty.
 */
#include "metrics/pull/pull.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/metrics_loader/build_client.h"
#include "support/collector_fixture.h"
#include "support/fake_transport.h"
#include "support/test_app.h"
#include "utils/tools/helpers.h"
#include "utils/tools/unix_time.h"

namespace obv::metrics {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;

// Made of the user id, namespace and metric given in SetUp, and must change with them, or a pass
// would look up another entry than the tests fill. The period is not part of it, so a cached
// cursor can have been opened for another period.
constexpr const char* kKey = "cursor:1:nbx_vmk_dashboard:cpu_total";

// A cursor in the form the freshness check decodes: Base64 over JSON. The window is compared with
// the period in seconds, the end time in milliseconds with the clock.
std::string CursorText(int64_t window, int64_t end_ms) {
  return tools::Base64Encode(
      fmt::format(R"({{"namespace":"n","metric":"m","window":{},"startTime":0,"endTime":{}}})",
                  window, end_ms));
}

std::string BatchAnswer(const std::string& next, int records, int64_t ts_ms = 1700000000000) {
  std::string data;
  for (int i = 0; i < records; ++i) {
    if (i) data += ",";
    data += fmt::format(
        R"({{"Namespace":"nbx_vmk_dashboard","Metric":"cpu_total","Period":60,"Timestamp":{},)"
        R"("Dimensions":[{{"Label":"userId","Value":"1"}},{{"Label":"instanceId","Value":"i-{}"}}],)"
        R"("Measurements":{{"Average":{}.5}}}})",
        ts_ms, i, i);
  }
  return fmt::format(
      R"({{"Code":200,"Success":true,"RequestId":"r1","Cursor":"{}","Length":{},"DataResults":[{}]}})",
      next, records, data);
}

// Members are destroyed in reverse order, so the client and the collector go before the transport
// and the app they were built over.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host starts with "export." because a test checks that this prefix is gone after a pass,
    // and a page size of 0 is what the requests carry as Length.
    auto loaded = testing::LoadContext(
        t,
        "credential: {user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}\n"
        "serverconf: {service_endpoint: export.monitor.nimbex.example, page_size: 0}\n"
        "remote_prom: {endpoint: 'http://127.0.0.1:9/api/v1/write'}\n"
        "cloud: {domain: nimbex.example, scheme: http}\n");
    ASSERT_TRUE(loaded.has_value());
    collector = testing::MakeCollector(t, std::move(*loaded), fake);
    dim.Product.namespace_ = "nbx_vmk_dashboard";
    dim.Metric = "cpu_total";
    dim.Period = "60";
    dim.FmtStatistics = {"Average"};
    auto c = env().clients.buildClient(true);
    ASSERT_TRUE(c.has_value());
    client = *c;
  }
  // Reads the test's clock, not the system's, so ages built from it are exact to the millisecond.
  int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.clock().Now().time_since_epoch())
        .count();
  }
  // Gives the value as it stands in the URL, still percent-encoded. Searching with the separator
  // in front keeps a name from matching the tail of a longer one.
  std::string Query(const http::Request& r, const std::string& name) {
    for (const char sep : {'?', '&'}) {
      const auto pos = r.url.find(sep + name + "=");
      if (pos == std::string::npos) continue;
      // The 2 stands for the separator before the name and the "=" after it.
      const auto start = pos + name.size() + 2;
      const auto end = r.url.find('&', start);
      return r.url.substr(start, end == std::string::npos ? end : end - start);
    }
    // Tells a missing parameter from one that is present but empty.
    return "<absent>";
  }
  std::vector<std::chrono::nanoseconds> Sleeps() { return t.clock().Sleeps(); }
  const PullEnv& env() const { return collector->pull_env(); }

  testing::TestApp t;
  FakeTransport fake;
  std::unique_ptr<Collector> collector;  // the pull tasks' wiring, over fake
  obvMetricQueryDim dim;
  std::shared_ptr<sdk::client::Client> client;
  // Must be the same object for all passes of a test, as the count of undecodable passes lives
  // from one call to the next.
  PullTaskState state;  // what the task carries between passes
};

// A cached cursor is reused while its end lies less than 900 seconds back and its window equals
// the period; 899000 ms passes and 900000 ms does not. Anything that is empty or does not decode
// leads to a new cursor instead of an error.
TEST_F(PullTest, CachedCursorFreshnessAndWindow) {
  const int64_t now_ms = NowMs();
  const struct {
    std::string cached;
    bool reused;
  } cases[] = {
      {CursorText(60, now_ms - 899000), true},
      {CursorText(60, now_ms - 900000), false},                // out of date
      {CursorText(60, 9223372036854775807LL), true},           // open end: never out of date
      {CursorText(300, 9223372036854775807LL), false},         // window change
      {"v2.5" + CursorText(60, 9223372036854775807LL), true},  // version mark dropped
      {"!!not base64!!", false},
      {tools::Base64Encode("[1,2]"), false},
      {tools::Base64Encode(R"({"window":"60"})"), false},  // wrong type
      {"", false},
  };
  for (const auto& c : cases) {
    // A transport of its own for each case, so the request count below belongs to that case alone.
    FakeTransport f;
    auto cl = *CloudClients(collector->conf(), env().endpoint, f, t.app()).buildClient(true);
    // Queued for every case; where the cached cursor is reused the answer is left over, which the
    // count of 0 requests confirms.
    f.PushResponse(200, R"({"Code":200,"Success":true,"Cursor":"fresh","RequestId":"x"})");
    env().cursors.Store(kKey, c.cached);
    auto r = getCursorWrapper(env(), dim, *cl, kKey, "lid");
    ASSERT_TRUE(r.has_value()) << c.cached;
    // A reused cursor comes back exactly as stored, "v2.5" mark included; the mark is only dropped
    // for decoding.
    EXPECT_EQ(*r, c.reused ? c.cached : "fresh") << c.cached;
    EXPECT_EQ(f.Requests().size(), c.reused ? 0u : 1u) << c.cached;
  }
  EXPECT_TRUE(t.Logged("WARNING getCursorWrapper cursoroutdate logid:lid"));
  EXPECT_TRUE(t.Logged(
      "WARNING getCursorWrapper cursor window change logid:lid, cursor.window:300, dim.Period:60"));
  EXPECT_TRUE(t.Logged("ERROR getCursorWrapper checkcursoroutdate b64decode fail logid:lid"));
  EXPECT_TRUE(t.Logged("ERROR getCursorWrapper checkcursoroutdate unmarshal fail logid:lid"));

  // A missing entry counts as no cursor.
  fake.PushResponse(200, R"({"Code":200,"Success":true,"Cursor":"fresh2"})");
  // An erased entry takes another path than an empty one: the lookup itself fails and is logged,
  // yet a cursor is opened all the same.
  env().cursors.Erase(kKey);
  EXPECT_EQ(*getCursorWrapper(env(), dim, *client, kKey, "lid"), "fresh2");
  EXPECT_TRUE(
      t.Logged("ERROR getMetricCursorIdInCache local load fail cursorid:" + std::string(kKey)));
  EXPECT_TRUE(t.Logged("INFO getCursorWrapper get old cursor err logid:lid"));
}

TEST_F(PullTest, CursorRequestParameters) {
  // The leading zero shows that the period is parsed as a number before it is sent: the request
  // says 60.
  dim.Period = "060";
  env().cursors.Store(kKey, "");
  fake.PushResponse(200, R"({"Code":200,"Success":true,"Cursor":"c1"})");
  ASSERT_EQ(*getCursorWrapper(env(), dim, *client, kKey, "lid"), "c1");
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.url.starts_with("http://export.monitor.nimbex.example/")) << r.url;
  EXPECT_EQ(Query(r, "Action"), "Cursor");
  EXPECT_EQ(Query(r, "Version"), "2019-01-01");
  EXPECT_EQ(Query(r, "Period"), "60");
  // The start is the current time cut to whole seconds, less 300000 ms, so five minutes back. The
  // end is the largest int64, which leaves the cursor open.
  EXPECT_EQ(Query(r, "StartTime"), std::to_string((NowMs() / 1000) * 1000 - 300000));
  EXPECT_EQ(Query(r, "EndTime"), "9223372036854775807");
  // The decoded text is a JSON list with one matcher, userId EQUALS 1, which ties the cursor to
  // the account's own data.
  EXPECT_EQ(Query(r, "Matchers"),
            "%5B%7B%22Label%22%3A%22userId%22%2C%22Value%22%3A%221%22%2C%22Operator%22%3A%22EQUALS%"
            "22%7D%5D");
}

// Each of the three attempts is followed by a wait, the last one too. An HTTP 200 with Success
// false counts as a failure even though it carries a cursor.
TEST_F(PullTest, CursorRetriesWaitOneTwoThreeSeconds) {
  for (int i = 0; i < 3; ++i)
    fake.PushResponse(200, R"({"Code":200,"Success":false,"Cursor":"x"})");
  auto r = getCursorRetry(env(), *client, dim, "lid");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "getCursorFromRemote resp invalid");
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s}));
  EXPECT_TRUE(t.Logged("ERROR getCursorWrapper create cursor fail logid:lid"));

  dim.Period = "abc";
  auto bad = getCursorRetry(env(), *client, dim, "lid");
  EXPECT_EQ(bad.error().text(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(fake.Requests().size(), 3u);  // no request for a period that does not parse
  // A period that cannot be parsed goes through the same three waits, which brings the total from
  // 3 to 6.
  EXPECT_EQ(Sleeps().size(), 6u);
}

// The wait is the period less the time already spent, kept between 5 and 30 seconds: 60 - 2 = 58
// becomes 30, 15 - 12 = 3 becomes 5, and 20 - 1 = 19 stays.
TEST(PullWait, BatchWaitRule) {
  const struct {
    int64_t period, elapsed, wait;
  } cases[] = {{60, 2, 30}, {15, 12, 5},  {20, 1, 19}, {5, 0, 5},
               {30, 0, 30}, {600, 0, 30}, {0, 40, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(BatchWaitSeconds(c.period, c.elapsed), c.wait) << c.period << " " << c.elapsed;
}

TEST_F(PullTest, BatchLoopStoresCursorsAndWaitsWhenIdle) {
  env().cursors.Store(kKey, CursorText(60, 9223372036854775807LL));
  fake.PushResponse(200, BatchAnswer("next1", 2));  // two points
  fake.PushResponse(204, "");                       // the remote write
  fake.PushResponse(200, BatchAnswer("next2", 0));  // nothing new: wait
  fake.PushResponse(200, BatchAnswer("", 0));       // no next cursor: the pass ends
  tryGetMetricByCursor(env(), dim, "lid", state);

  // The empty next cursor of the last answer is stored, so the next pass has to open a new one.
  EXPECT_EQ(env().cursors.Load(kKey), "");
  // Only the first empty batch waits: period 60 with no time spent gives the upper limit of 30
  // seconds. The last answer is empty as well but ends the pass before any wait.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_TRUE(t.Logged("INFO tryGetMetricByCursor get all data currently:lid"));
  EXPECT_TRUE(t.Logged("ERROR tryGetMetricByCursor batchget cursor empty stop logid:lid"));
  EXPECT_TRUE(
      t.Logged("INFO tryGetMetricByCursor core logid:lid, fetch_len:2, fetch_tu:0ms, parse_len:2, "
               "parse_tu:0ms, write_len:2, "
               "write_tu:0ms, endpoint:http://127.0.0.1:9/api/v1/write"));
  // The export host became the API host for every later request.
  EXPECT_EQ(env().endpoint.Get(), "monitor.nimbex.example");
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Request 1 is the remote write, so the exports are requests 0, 2 and 3, and request 2 is the
  // first to use the cursor from the answer before it.
  EXPECT_EQ(Query(reqs[0], "Length"), "0");
  EXPECT_EQ(Query(reqs[2], "Cursor"), "next1");
  EXPECT_TRUE(reqs[1].url.starts_with("http://127.0.0.1:9/api/v1/write"));
}

TEST_F(PullTest, SelfMetricsOfPasses) {
  selfmon::Registry registry("v", "r", t.clock());
  // This track belongs to a registry made here and is passed in by hand. It is separate from the
  // collector's own track, which is read at the end of the test.
  selfmon::MetricTrack& track =
      registry.AddCollector("1", "AK").Metric("nbx_vmk_dashboard", "cpu_total", 60);
  env().cursors.Store(kKey, CursorText(60, 9223372036854775807LL));
  fake.PushResponse(200, BatchAnswer("next1", 2));  // two points at 1700000000
  fake.PushResponse(204, "");
  fake.PushResponse(200, BatchAnswer("next2", 0));  // nothing new: a wait of 30 s
  fake.PushResponse(200, BatchAnswer("", 0));       // the service ends the cursor
  tryGetMetricByCursor(env(), dim, "lid", state, &track);
  auto s = track.Status(tools::UnixSeconds(t.clock()));
  EXPECT_EQ(s["points"], 2);
  // The newest point is at 1700000000 and the clock moved on by the 30 second wait, so the lag is
  // 30. The two empty answers count as batches too, which makes 3.
  EXPECT_EQ(s["lag_seconds"], 30);
  EXPECT_EQ(s["batches"], 3);
  EXPECT_TRUE(track.Attempted());

  // Exports that fail on the way (the client tries each twice), then a cursor the service
  // refuses.
  env().cursors.Store(kKey, CursorText(60, 9223372036854775807LL));
  // Three attempts with two sends each use up six errors.
  for (int i = 0; i < 6; ++i)
    fake.PushError(http::TransportError::Kind::Connect, "connection refused");
  tryGetMetricByCursor(env(), dim, "lid", state, &track);
  // The pass failed without losing its cursor, so it leaves an error here but adds nothing to the
  // reopened counters checked below.
  EXPECT_EQ(track.Status(0)["last_error"]["error"], "BatchExport: fetchCoreWrapper fail");
  for (int i = 0; i < 3; ++i)
    fake.PushResponse(200, R"({"Code":400,"Success":false,"Message":"bad cursor"})");
  tryGetMetricByCursor(env(), dim, "lid", state, &track);

  const std::string text = registry.Expose().Text();
  const std::string l = "collector=\"1\",namespace=\"nbx_vmk_dashboard\",metric=\"cpu_total\"";
  EXPECT_NE(text.find("obv_export_cursor_reopened_total{" + l + ",reason=\"ended\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("obv_export_cursor_reopened_total{" + l + ",reason=\"refused\"} 1\n"),
            std::string::npos);
  // Every call of the collector's clients is counted by the collector's track.
  const std::string calls = collector->track().Status(0)["cloud_calls"].dump();
  // Three exports in the first pass, three that failed in transport and three refused make 9. The
  // two sends of one attempt count as one call, the remote write is not counted, and the refusals
  // arrived as HTTP 200 and so are not among the failed.
  EXPECT_EQ(calls, R"({"failed":3,"throttled":0,"total":9})");
}

TEST_F(PullTest, FailedExportsKeepOrDropTheCursor) {
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  // Three transport failures: waits of 1 and 2 seconds, the position is kept.
  env().cursors.Store(kKey, cursor);
  for (int i = 0; i < 6; ++i)
    fake.PushError(http::TransportError::Kind::Connect, "connection refused");
  tryGetMetricByCursor(env(), dim, "lid", state);
  EXPECT_EQ(env().cursors.Load(kKey), cursor);
  // Unlike opening a cursor, an export does not wait after its last attempt, so three attempts
  // give two waits.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(t.Logged(fmt::format("ERROR fetchCoreWrapper failed retry:{}, logid:lid", i)));
  EXPECT_TRUE(t.Logged("ERROR tryGetMetricByCursor fetch data fail logid:lid"));

  // The service refuses the cursor: the entry is emptied, the next pass opens a new one.
  for (int i = 0; i < 3; ++i)
    fake.PushResponse(200, R"({"Code":400,"Success":false,"Message":"bad cursor"})");
  // The refusal is in the body's code, not in the HTTP status, and still costs the cursor.
  tryGetMetricByCursor(env(), dim, "lid", state);
  EXPECT_EQ(env().cursors.Load(kKey), "");
  EXPECT_TRUE(
      t.Logged("ERROR fetchCore batchget not200 logid:lid, code:400, succ:false, msg:bad cursor"));
}

// A line break in an answer would split the log record, so "\r\n" and "\n" each become one ";":
// "oops\r\ncursor\n" is logged as "oops;cursor;".
TEST_F(PullTest, AnswersThatDoNotServeAreLoggedOnOneLine) {
  const struct {
    const char* name;
    bool batch;  // an export answer, else a cursor answer
    std::string body;
    const char* line;
    const char* resp;
  } cases[] = {
      {"cursor not json", false, "oops\r\ncursor\n",
       "ERROR getCursorFromRemote unmarshal resp fail logid:lid, err:", "resp:oops;cursor;"},
      {"cursor refused", false, "{\"Code\":400,\r\n\"Success\":false}\n",
       "ERROR getCursorFromRemote resp invalid logid:lid, resp:",
       "{\"Code\":400,;\"Success\":false};"},
      {"batch not json", true, "oops\r\nbatch\n",
       "ERROR fetchCore unmarshal resp fail logid:lid, err:", "resp:oops;batch;"},
  };
  for (const auto& c : cases) {
    fake.PushResponse(200, c.body);
    // Calls the single-attempt functions directly, so one queued answer is enough for each case.
    if (c.batch) {
      ExportCall call;
      EXPECT_FALSE(fetchCore2019(env(), *client, "c", "lid", dim, call).has_value());
    } else {
      EXPECT_FALSE(getCursor2019(env(), *client, dim, "lid").has_value());
    }
    EXPECT_TRUE(t.Logged(c.line)) << c.name;
    EXPECT_TRUE(t.Logged(c.resp)) << c.name;
  }
}

// Throttling, shown by the error code or by status 429, says nothing against the cursor, so the
// position is kept. Other refusals would come back the same way, so the entry is emptied and the
// next pass opens a new cursor.
TEST_F(PullTest, RefusedExportsKeepTheCursorOnlyWhenWorthAskingAgain) {
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  const struct {
    const char* name;
    int status;
    std::string body;
    bool kept;
  } cases[] = {
      {"throttled", 400, R"({"Code":"Throttling.User","Message":"slow down"})", true},
      {"too many requests", 429, "slow down", true},
      {"forbidden", 403, R"({"Code":"Forbidden","Message":"no"})", false},
      {"bad parameter", 400, R"({"Code":"InvalidParameter","Message":"no"})", false},
  };
  for (const auto& c : cases) {
    env().cursors.Store(kKey, cursor);
    // Every case uses up three answers, as even a refusal that costs the cursor is tried three
    // times first.
    for (int i = 0; i < 3; ++i) fake.PushResponse(c.status, c.body);
    tryGetMetricByCursor(env(), dim, "lid", state);
    EXPECT_EQ(env().cursors.Load(kKey), c.kept ? cursor : "") << c.name;
  }
  EXPECT_EQ(fake.Requests().size(), 12u);  // three attempts each, no cursor opened
}

TEST_F(PullTest, AnswersThatNeverDecodeGiveUpTheCursorAfterThreePasses) {
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  // Success and cursor are fine here; only the record's timestamp is text where a number is
  // needed, so the answer as a whole does not decode.
  const std::string unreadable =
      R"({"Code":200,"Success":true,"Cursor":"n","DataResults":[{"Timestamp":"soon"}]})";
  env().cursors.Store(kKey, cursor);
  for (int pass = 1; pass <= 3; ++pass) {
    for (int i = 0; i < 3; ++i) fake.PushResponse(200, unreadable);
    tryGetMetricByCursor(env(), dim, "lid", state);
    // Passes 1 and 2 keep the cursor in case the answer gets better. The third gives it up, as the
    // metric would otherwise be stuck at this position for good.
    EXPECT_EQ(env().cursors.Load(kKey), pass < 3 ? cursor : "") << pass;
  }
  EXPECT_TRUE(t.Logged(
      "ERROR tryGetMetricByCursor drop undecodable cursor logid:lid, passes:3, skipped cursor:" +
      cursor));

  // A pass that was also throttled does not count: an outage must not cost the position.
  env().cursors.Store(kKey, cursor);
  // Four passes go beyond the limit of three, so a single throttled answer in each is shown to be
  // enough to keep that pass from counting.
  for (int pass = 1; pass <= 4; ++pass) {
    fake.PushResponse(400, R"({"Code":"Throttling.User","Message":"slow down"})");
    for (int i = 0; i < 2; ++i) fake.PushResponse(200, unreadable);
    tryGetMetricByCursor(env(), dim, "lid", state);
    EXPECT_EQ(env().cursors.Load(kKey), cursor) << pass;
  }
}

TEST_F(PullTest, ThrottledExportsPaceTheAccountsDataCalls) {
  tools::Pacer& pacer = env().pacer;
  EXPECT_EQ(pacer.Rate(), 0);  // unlimited until throttled
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  env().cursors.Store(kKey, cursor);
  for (int i = 0; i < 3; ++i) fake.PushResponse(400, R"({"Code":"Throttling.User"})");
  tryGetMetricByCursor(env(), dim, "lid", state);
  // Being throttled gives the pacer a rate, so from here on a call may have to wait for its turn.
  // The stops below rely on this.
  EXPECT_GT(pacer.Rate(), 0);

  // A stop while a pass waits for its turn ends the pass: no call, the cursor kept.
  const size_t sent = fake.Requests().size();
  t.Stop();
  // A pass ended by a stop returns false.
  EXPECT_FALSE(tryGetMetricByCursor(env(), dim, "lid", state));
  EXPECT_EQ(fake.Requests().size(), sent);
  EXPECT_EQ(env().cursors.Load(kKey), cursor);
  EXPECT_TRUE(t.Logged("INFO tryGetMetricByCursor stop by signal rcved logid:lid"));
  // So does one that waits to open its cursor.
  env().cursors.Erase(kKey);
  EXPECT_FALSE(tryGetMetricByCursor(env(), dim, "lid", state));
  EXPECT_EQ(fake.Requests().size(), sent);
  // A stop while waiting is not a failed request, so no error may be logged for it.
  EXPECT_FALSE(t.Logged("ERROR getCursorWrapper create cursor fail"));
}

// The next cursor is stored only after the batch has been delivered. Here the receiver answers 503
// and the stop ends further tries, so "next1" must not be stored, or the one exported point would
// be lost.
TEST_F(PullTest, StopDuringDeliveryKeepsTheBatchsCursor) {
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  env().cursors.Store(kKey, cursor);
  fake.PushResponse(200, BatchAnswer("next1", 1));
  fake.PushResponse(503, "down");  // the receiver is down ...
  t.Stop();                        // ... and the process is stopping
  tryGetMetricByCursor(env(), dim, "lid", state);
  EXPECT_EQ(env().cursors.Load(kKey), cursor);  // a restart exports the batch again
  EXPECT_TRUE(t.Logged("INFO tryGetMetricByCursor stop by signal rcved logid:lid"));
}

// The record is JSON with its keys in alphabetical order and all inner values as text, numbers and
// the success flag included.
TEST_F(PullTest, SelfMonitoringRecordAtDebugLevel) {
  fake.PushResponse(200, BatchAnswer("n", 0));
  ExportCall call;
  ASSERT_TRUE(fetchCore2019(env(), *client, "c", "lid", dim, call).has_value());
  EXPECT_TRUE(t.Logged(
      R"(DEBUG {"K8sSelfMonLog":{"FunctionName":"batchGet5000","Metric":"cpu_total","Namespace":"nbx_vmk_dashboard","Success":"true","Uid":"1","Value":"0"}})"));
}

// The pass loop: passes follow one another until a stop is requested.

TEST_F(PullTest, PassLoopPausesBetweenFailedPassesUntilStopped) {
  // A client that cannot be built: every pass ends at once and pauses 5 s before the next.
  auto bad = testing::LoadContext(t,
                                  "credential: {user_id: '1', access_key: AK, access_secret: s, "
                                  "region: 'rg/bad'}\n");
  ASSERT_TRUE(bad.has_value());
  auto broken = testing::MakeCollector(t, std::move(*bad), fake);
  // The loop has no end of its own, so the hook has to request the stop; without it the test would
  // never return.
  int pauses = 0;
  t.clock().OnSleep([&](std::chrono::nanoseconds) {
    if (++pauses == 3) t.Stop();
  });
  fetchMetricLastInner(broken->pull_env(), "lid", dim);
  // The third pause is listed too, as the stop is requested from within it.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
  EXPECT_TRUE(fake.Requests().empty());
  size_t failed = 0;
  for (const auto& l : t.Lines())
    failed += l.starts_with("ERROR tryGetMetricByCursor build client fail");
  EXPECT_EQ(failed, 3u);
  EXPECT_TRUE(t.Logged("INFO fetchMetricLastInner logid:lid, dimension:"));
  EXPECT_TRUE(t.Logged("INFO fetchMetricLastInner stop logid:lid"));
}

// The answer counts as a success, so opening is not retried and each pass sends one request. The 5
// second pause between passes is what keeps the loop from flooding the service.
TEST_F(PullTest, PassLoopWaitsAfterAPassWithoutBatch) {
  // Cursor succeeds with an empty cursor: each pass ends at once and must not repeat at once.
  fake.SetHandler([&](const http::Request&) -> testing::FakeTransport::Reply {
    return http::Response{200, {}, R"({"Code":200,"Success":true,"Cursor":"","RequestId":"x"})"};
  });
  int pauses = 0;
  t.clock().OnSleep([&](std::chrono::nanoseconds) {
    if (++pauses == 3) t.Stop();
  });
  fetchMetricLastInner(env(), "lid", dim);
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(PullTest, PassLoopStopDuringAWaitEndsTheTaskAtOnce) {
  env().cursors.Store(kKey, CursorText(60, 9223372036854775807LL));
  // Taken before the loop starts, to show that an interrupted wait does not move the clock.
  const auto start = t.clock().Now();
  fake.SetHandler([&](const http::Request&) -> testing::FakeTransport::Reply {
    return http::Response{200, {}, BatchAnswer("next1", 0)};  // nothing new: a wait follows
  });
  t.clock().OnSleep([&](std::chrono::nanoseconds) { t.Stop(); });  // the signal comes meanwhile
  fetchMetricLastInner(env(), "lid", dim);
  // The sleep is recorded with the length asked for, although it was cut short.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{30s}));
  EXPECT_EQ(t.clock().Now(), start);  // the wait ended at once
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(env().cursors.Load(kKey), "next1");  // kept for the progress file
  EXPECT_TRUE(t.Logged("INFO tryGetMetricByCursor stop by signal rcved logid:lid"));
  EXPECT_TRUE(t.Logged("INFO fetchMetricLastInner stop logid:lid"));
}

TEST_F(PullTest, PassLoopNextPassResumesFromAKeptCursor) {
  const std::string cursor = CursorText(60, 9223372036854775807LL);
  env().cursors.Store(kKey, cursor);
  // Pass 1: the service is unreachable three times; pass 2 goes on from the same cursor.
  // (each attempt is sent twice: the client retries a transport failure once)
  for (int i = 0; i < 6; ++i) fake.PushError(http::TransportError::Kind::Connect, "refused");
  fake.PushResponse(200, BatchAnswer("next1", 1));
  fake.PushResponse(204, "");  // the remote write
  // Takes over after the eight queued answers: six refused sends, one export and one remote write.
  fake.SetHandler([&](const http::Request&) -> testing::FakeTransport::Reply {
    t.Stop();  // the next batch is asked for while the process stops
    return http::Response{200, {}, BatchAnswer("next2", 0)};
  });
  fetchMetricLastInner(env(), "lid", dim);
  const auto reqs = fake.Requests();
  // The eight queued answers and the handler's one.
  ASSERT_EQ(reqs.size(), 9u);
  // Requests 0 to 5 are the failed sends of pass 1, and request 6 is the first export of pass 2.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(Query(reqs[i], "Action"), "BatchExport") << i;  // no new cursor was opened
    EXPECT_EQ(Query(reqs[i], "Cursor"), Query(reqs[0], "Cursor")) << i;
  }
  // Without this check the comparison above would also hold if no request carried a cursor at all.
  EXPECT_NE(Query(reqs[0], "Cursor"), "<absent>");
  // The export's retries, then the pause after a pass that brought no batch.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 5s}));
  // Request 7 is the remote write, so the next export is request 8.
  EXPECT_EQ(Query(reqs[8], "Cursor"), "next1");
  // The last answer holds no points, so there is nothing to deliver and its cursor is stored even
  // though a stop was requested.
  EXPECT_EQ(env().cursors.Load(kKey), "next2");
  EXPECT_TRUE(t.Logged("ERROR tryGetMetricByCursor fetch data fail logid:lid"));
}

}  // namespace
}  // namespace obv::metrics
