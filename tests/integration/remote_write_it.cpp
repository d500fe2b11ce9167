// The remote-write client against real receivers: Prometheus and VictoriaMetrics both take the
// requests we encode, with labels sorted and cleaned as the wire contract asks.
#include <gtest/gtest.h>

#include <chrono>

#include "logs/log.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/victoria_metrics.h"
#include "utils/http/transport.h"
#include "utils/metrics_writer/remote_write.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;
using metrics_writer::MetricPoint;
using Labels = std::map<std::string, std::string>;

// Keeps the shared timestamp next to the points, so a test can query at exactly the second the
// samples carry.
struct Batch {
  std::vector<MetricPoint> points;
  int64_t time = 0;
};

// Three points: one with labels to clean up, one with a name that breaks the rule, a plain one.
Batch MakeBatch() {
  Batch b;
  // Whole seconds, one minute in the past; all three points get this same time.
  b.time = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           60;
  // Sized before a and c are bound: growing the vector later could reallocate it and leave those
  // references dangling.
  b.points.resize(3);
  MetricPoint& a = b.points[0];
  a.Metric = "obv_it_up";
  // Deliberately out of order. "empty" has no value, "tag-bad" has a hyphen, which the classic
  // label-name rule forbids, and "host" ends in 0xFF, which is never valid UTF-8.
  for (auto [k, v] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"zeta", "1"},
                                                                            {"instanceId", "i-1"},
                                                                            {"Alpha", "A"},
                                                                            {"empty", ""},
                                                                            {"tag-bad", "x"},
                                                                            {"host", "ok\xff"}}) {
    a.TagsMap.Set(k, v);
  }
  a.Time = b.time;
  a.Value = 1.5;
  b.points[1].Metric = "cpu.total";
  b.points[1].Time = b.time;
  MetricPoint& c = b.points[2];
  // Same metric name as the first point, so only instanceId keeps the two series apart; both tests
  // count on finding two.
  c.Metric = "obv_it_up";
  c.TagsMap.Set("instanceId", "i-2");
  c.Time = b.time;
  c.Value = 2;
  return b;
}

// Compared as whole maps, so a leftover "empty" or "tag-bad" label fails the match just as a lost
// one does. The bad byte 0xFF must arrive as EF BF BD, the UTF-8 form of U+FFFD.
const Labels kCleaned = {{"__name__", "obv_it_up"},
                         {"Alpha", "A"},
                         {"host", "ok\xEF\xBF\xBD"},
                         {"instanceId", "i-1"},
                         {"zeta", "1"}};

class RemoteWriteIt : public ::testing::Test {
 protected:
  // std::get throws if InitLogger returned another alternative, so no test body runs without a
  // logger.
  RemoteWriteIt() {
    auto logger = logs::InitLogger(dir_.path(), logs::kDestFile, "Debug");
    app_.Logger = std::get<std::shared_ptr<logs::Logger>>(logger);
  }
  // An empty Status (std::nullopt) means the write succeeded.
  Status Send(const std::string& url, const Batch& batch) {
    auto client =
        metrics_writer::NewMetricsWriterClient(url, 10s, "", "", &app_, http::DefaultTransport());
    EXPECT_TRUE(client.has_value());
    return metrics_writer::RemoteWrite(*client, batch.points, app_);
  }

  ScratchDir dir_;
  Runtime app_;
};

TEST_F(RemoteWriteIt, PrometheusTakesTheRequest) {
  Prometheus prom(dir_);
  const Batch batch = MakeBatch();
  EXPECT_EQ(Send(prom.WriteUrl(), batch), std::nullopt);

  const auto series = prom.Series("{__name__=\"obv_it_up\"}");
  ASSERT_EQ(series.size(), 2u) << series.dump();
  std::vector<Labels> got;
  for (const auto& s : series) got.push_back(s.get<Labels>());
  EXPECT_NE(std::find(got.begin(), got.end(), kCleaned), got.end()) << series.dump();
  // Evaluated at the sample's own time rather than now. Each result's "value" is a [time, text]
  // pair, hence the comparison with the string "1.5".
  const auto v = prom.Query("obv_it_up{instanceId=\"i-1\"}", static_cast<double>(batch.time));
  ASSERT_EQ(v.size(), 1u) << v.dump();
  EXPECT_EQ(v[0]["value"][1], "1.5");
}

TEST_F(RemoteWriteIt, VictoriaMetricsTakesTheRequest) {
  VictoriaMetrics vm(dir_);
  const Batch batch = MakeBatch();
  EXPECT_EQ(Send(vm.WriteUrl(), batch), std::nullopt);
  vm.Flush();

  std::vector<Labels> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each poll starts afresh; otherwise one visible series seen in two polls would count as
        // two and end the wait early.
        got.clear();
        for (const auto& s : vm.Series("{__name__=\"obv_it_up\"}")) got.push_back(s.get<Labels>());
        return got.size() == 2;
      },
      30s));
  EXPECT_NE(std::find(got.begin(), got.end(), kCleaned), got.end());
}

}  // namespace
}  // namespace obv::it
