// The remote-write client against real receivers: Prometheus and VictoriaMetrics both take the
// requests we encode, with labels sorted and cleaned as the wire contract asks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "logs/log.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "utils/http/transport.h"
#include "utils/metrics_writer/remote_write.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;
using metrics_writer::MetricPoint;
using Labels = std::map<std::string, std::string>;

struct Batch {
  std::vector<MetricPoint> points;
  int64_t time = 0;
};

// Three points: one with labels to clean up, one with a name that breaks the rule, a plain one.
Batch MakeBatch() {
  Batch b;
  b.time = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           60;
  b.points.resize(3);
  MetricPoint& a = b.points[0];
  a.Metric = "obv_it_up";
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
  c.Metric = "obv_it_up";
  c.TagsMap.Set("instanceId", "i-2");
  c.Time = b.time;
  c.Value = 2;
  return b;
}

const Labels kCleaned = {{"__name__", "obv_it_up"},
                         {"Alpha", "A"},
                         {"host", "ok\xEF\xBF\xBD"},
                         {"instanceId", "i-1"},
                         {"zeta", "1"}};

class RemoteWriteIt : public ::testing::Test {
 protected:
  RemoteWriteIt() {
    auto logger = logs::InitLogger(dir_.path(), logs::kDestFile, "Debug");
    app_.Logger = std::get<std::shared_ptr<logs::Logger>>(logger);
  }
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
  const auto v = prom.Query("obv_it_up{instanceId=\"i-1\"}", static_cast<double>(batch.time));
  ASSERT_EQ(v.size(), 1u) << v.dump();
  EXPECT_EQ(v[0]["value"][1], "1.5");
}

TEST_F(RemoteWriteIt, VictoriaMetricsTakesTheRequest) {
  const int port = FreePort();
  ProcessOptions o;
  o.argv = {"/usr/bin/victoria-metrics", "-storageDataPath=" + dir_.File("vm"),
            fmt::format("-httpListenAddr=127.0.0.1:{}", port), "-retentionPeriod=100y",
            "-loggerLevel=ERROR"};
  o.cwd = dir_.path();
  o.output_path = dir_.File("vm.log");
  auto vm = Process::Start(o);
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = http.Get("/health");
        return r && r->status == 200;
      },
      60s))
      << vm->Output();

  const Batch batch = MakeBatch();
  EXPECT_EQ(Send(fmt::format("http://127.0.0.1:{}/api/v1/write", port), batch), std::nullopt);
  http.Get("/internal/force_flush");

  std::vector<Labels> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        got.clear();
        auto r = http.Get("/api/v1/export?match[]=" + UrlEncode("{__name__=\"obv_it_up\"}"));
        if (!r || r->status != 200) return false;
        std::istringstream lines(r->body);
        std::string line;
        while (std::getline(lines, line)) {
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (!j.is_discarded()) got.push_back(j["metric"].get<Labels>());
        }
        return got.size() == 2;
      },
      30s));
  EXPECT_NE(std::find(got.begin(), got.end(), kCleaned), got.end());
  vm->Signal(SIGTERM);
  vm->Wait(30s);
}

}  // namespace
}  // namespace obv::it
