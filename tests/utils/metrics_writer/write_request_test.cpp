#include "utils/metrics_writer/write_request.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <limits>

#include "remote.pb.h"

namespace obv::metrics_writer {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs LabelsOf(const obv::prompb::TimeSeries& ts) {
  Pairs out;
  for (const auto& l : ts.labels()) out.emplace_back(l.name(), l.value());
  return out;
}

MetricPoint Point(std::string_view name, std::initializer_list<Label> labels, int64_t time = 1,
                  double value = 1) {
  MetricPoint p;
  p.Metric = name;
  for (const auto& l : labels) p.TagsMap.Set(l.name, l.value);
  p.Time = time;
  p.Value = value;
  return p;
}

obv::prompb::WriteRequest Decode(const WriteRequestEncoder& enc) {
  std::string body;
  enc.Compress(body);
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  EXPECT_EQ(raw, enc.raw());
  obv::prompb::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

TEST(NameRules, SeriesAndLabelNames) {
  for (std::string_view ok : {"a", "_a", ":a", "NimbexVmk_cpu_total", "a:b_9"}) {
    EXPECT_TRUE(ValidMetricName(ok)) << ok;
  }
  for (std::string_view bad : {"", "9a", "cpu.total", "a-b", "a b", "\xC3\xA9"}) {
    EXPECT_FALSE(ValidMetricName(bad)) << bad;
  }
  for (std::string_view ok : {"a", "_a", "instanceId", "__name__", "a9"}) {
    EXPECT_TRUE(ValidLabelName(ok)) << ok;
  }
  for (std::string_view bad : {"", "9a", "a:b", "tag-env", "a.b"}) {
    EXPECT_FALSE(ValidLabelName(bad)) << bad;
  }
}

TEST(WriteRequestEncoder, FollowsTheWireContract) {
  const std::string bad_utf8 = "ok\xFF";
  std::vector<MetricPoint> points;
  points.push_back(Point("NimbexVmk_cpu",
                         {{"instanceId", "i-1"},
                          {"Zeta", "z"},
                          {"_x", "x"},
                          {"alpha", "a"},
                          {"empty", ""},
                          {"tag-env", "prod"},
                          {"9lives", "n"},
                          {"host", bad_utf8},
                          {"__name__", "spoofed"}},
                         1700000000, 2.5));
  points.push_back(Point("cpu.total", {{"a", "b"}}));
  points.push_back(Point("zz", {}, -5, -1.25));
  points.push_back(Point("bad name", {}));

  WriteRequestEncoder enc;
  const EncodeStats stats = enc.Encode(points);
  EXPECT_EQ(stats.series, 2u);
  EXPECT_EQ(stats.bad_names, 2u);
  EXPECT_EQ(stats.first_bad_name, "cpu.total");
  EXPECT_EQ(stats.repaired_values, 1u);

  const auto req = Decode(enc);
  ASSERT_EQ(req.timeseries_size(), 2);
  const auto& a = req.timeseries(0);
  // Byte order: upper case < '_' < lower case; "__name__" at its place; one per name.
  EXPECT_EQ(LabelsOf(a), (Pairs{{"Zeta", "z"},
                                {"__name__", "NimbexVmk_cpu"},
                                {"_x", "x"},
                                {"alpha", "a"},
                                {"host", "ok\xEF\xBF\xBD"},
                                {"instanceId", "i-1"}}));
  ASSERT_EQ(a.samples_size(), 1);
  EXPECT_EQ(a.samples(0).value(), 2.5);
  EXPECT_EQ(a.samples(0).timestamp(), 1700000000000);
  EXPECT_EQ(a.exemplars_size(), 0);

  const auto& b = req.timeseries(1);
  EXPECT_EQ(LabelsOf(b), (Pairs{{"__name__", "zz"}}));
  EXPECT_EQ(b.samples(0).value(), -1.25);
  EXPECT_EQ(b.samples(0).timestamp(), -5000);
}

TEST(WriteRequestEncoder, ReusesItsBuffersAcrossBatches) {
  WriteRequestEncoder enc;
  std::vector<MetricPoint> big;
  for (int i = 0; i < 200; ++i) big.push_back(Point("m", {{"i", "v"}}, i));
  enc.Encode(big);
  EXPECT_EQ(Decode(enc).timeseries_size(), 200);

  std::vector<MetricPoint> small;
  small.push_back(Point("n", {}, std::numeric_limits<int64_t>::max() / 10));
  enc.Encode(small);
  const auto req = Decode(enc);
  ASSERT_EQ(req.timeseries_size(), 1);
  EXPECT_EQ(req.timeseries(0).labels(0).value(), "n");
  // A time beyond the millisecond range saturates instead of overflowing.
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(enc.Encode({}).series, 0u);
  EXPECT_EQ(Decode(enc).timeseries_size(), 0);
}

}  // namespace
}  // namespace obv::metrics_writer
