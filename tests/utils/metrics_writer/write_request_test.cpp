/*
 * Tests the encoder that turns metric points into the protobuf bytes of a write request, with the
 * name rules it applies and the prepared LabelRun it can merge in. Encode takes a whole batch and
 * Add appends a single point; raw() exposes the uncompressed message and Compress writes its
 * snappy form. Most checks decode the bytes with the generated protobuf classes, so the encoder is
 * held to an independent reader. The LabelRun test compares raw bytes instead, since the prepared
 * path has to match the plain one exactly.
 */
#include "utils/metrics_writer/write_request.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <limits>

#include "remote.pb.h"

namespace obv::metrics_writer {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the message, so comparisons with the result also check how the labels are
// sorted.
Pairs LabelsOf(const obv::prompb::TimeSeries& ts) {
  Pairs out;
  for (const auto& l : ts.labels()) out.emplace_back(l.name(), l.value());
  return out;
}

// Labels pass through TagsMap.Set, so they reach the encoder sorted and unique however a test
// lists them.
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
  // Uncompressing must give back exactly raw(), which lets other tests compare raw() alone.
  EXPECT_EQ(raw, enc.raw());
  obv::prompb::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

TEST(NameRules, SeriesAndLabelNames) {
  // A metric name may begin with a letter, "_" or ":" and hold digits after that. Empty names,
  // dots, hyphens, spaces and non-ASCII letters are refused.
  for (std::string_view ok : {"a", "_a", ":a", "NimbexVmk_cpu_total", "a:b_9"}) {
    EXPECT_TRUE(ValidMetricName(ok)) << ok;
  }
  for (std::string_view bad : {"", "9a", "cpu.total", "a-b", "a b", "\xC3\xA9"}) {
    EXPECT_FALSE(ValidMetricName(bad)) << bad;
  }
  // Label names follow the same rule without the colon, so "a:b" is fine for a metric and refused
  // for a label.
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
  // Of these nine labels five survive: "empty" has no value, "tag-env" and "9lives" are not valid
  // names, and the given "__name__" gives way to the metric name. With "__name__" added the series
  // has six labels.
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
  // A point without labels and with a negative time is still a valid series.
  points.push_back(Point("zz", {}, -5, -1.25));
  points.push_back(Point("bad name", {}));

  WriteRequestEncoder enc;
  const EncodeStats stats = enc.Encode(points);
  EXPECT_EQ(stats.series, 2u);
  // Counts dropped points, not dropped labels: "cpu.total" and "bad name" make two, while
  // "tag-env" and "9lives" leave no trace here.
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
  // Negative seconds scale like positive ones, -5 to -5000 ms.
  EXPECT_EQ(b.samples(0).timestamp(), -5000);
}

TEST(WriteRequestEncoder, ReusesItsBuffersAcrossBatches) {
  WriteRequestEncoder enc;
  std::vector<MetricPoint> big;
  for (int i = 0; i < 200; ++i) big.push_back(Point("m", {{"i", "v"}}, i));
  enc.Encode(big);
  EXPECT_EQ(Decode(enc).timeseries_size(), 200);

  std::vector<MetricPoint> small;
  // A tenth of the largest 64-bit value still fits as seconds, but times 1000 it does not.
  small.push_back(Point("n", {}, std::numeric_limits<int64_t>::max() / 10));
  // The second batch is much smaller than the first, so any of the 200 old series left in the
  // buffers would show up in the decoded request.
  enc.Encode(small);
  const auto req = Decode(enc);
  ASSERT_EQ(req.timeseries_size(), 1);
  EXPECT_EQ(req.timeseries(0).labels(0).value(), "n");
  // A time beyond the millisecond range saturates instead of overflowing.
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), std::numeric_limits<int64_t>::max());

  // An empty batch must also clear the previous one, leaving a message that decodes to no series.
  EXPECT_EQ(enc.Encode({}).series, 0u);
  EXPECT_EQ(Decode(enc).timeseries_size(), 0);
}

TEST(WriteRequestEncoder, ChecksEachSeriesName) {
  std::vector<MetricPoint> points;
  // Good and bad names alternate and repeat, so a verdict carried over from the previous point
  // would give wrong counts. "a" passes three times, and the four other entries are counted one by
  // one, including the repeated one.
  for (std::string_view name : {"", "a", "", "a", "b c", "a", "9"})
    points.push_back(Point(name, {}));
  WriteRequestEncoder enc;
  const EncodeStats stats = enc.Encode(points);
  EXPECT_EQ(stats.series, 3u);
  EXPECT_EQ(stats.bad_names, 4u);
  EXPECT_EQ(stats.first_bad_name, "");
}

TEST(LabelRun, KeepsTheLabelsAndEncodesAsTheyWould) {
  // 300 bytes is past 127, so the length prefix takes two bytes in protobuf's variable-length
  // encoding.
  const std::string long_value(300, 'v');
  LabelSet set;
  for (auto [k, v] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"dc", "east"},
                                                                            {"empty", ""},
                                                                            {"bad-name", "x"},
                                                                            {"utf", "ok\xFF"},
                                                                            {"long", long_value},
                                                                            {"zz", "z"}}) {
    set.Set(k, v);
  }
  const LabelRun run(set.labels());
  // The run keeps every label, also those that will not be sent, because it has to behave like the
  // original set when merged.
  ASSERT_EQ(run.labels().size(), set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(run.labels()[i], set[i]);
    EXPECT_NE(run.labels()[i].name.data(), set[i].name.data());  // the run owns its texts
  }
  // Only what is sent as it is gets a wire form.
  std::vector<std::string_view> wired;
  for (const Label& l : run.labels()) {
    if (l.wire != nullptr) wired.push_back(l.name);
  }
  // "empty" and "bad-name" are not sent at all and "utf" has to be repaired first, so these three
  // go without a wire form.
  EXPECT_EQ(wired, (std::vector<std::string_view>{"dc", "long", "zz"}));

  MetricPoint plain = Point("m", {}), prepared = Point("m", {});
  for (const Label& l : set) plain.TagsMap.Set(l.name, l.value);
  // Labels that arrive by Merge can carry their prepared bytes, while those set one by one cannot;
  // both points must still encode to the same message.
  prepared.TagsMap.Merge(run.labels());
  WriteRequestEncoder a, b;
  a.Add(plain);
  b.Add(prepared);
  EXPECT_EQ(a.raw(), b.raw());
  // The run handed over beside the label map: merged as the series is written, replacing
  // labels of the map with the same name (here "dc" and "zz"), before and after "__name__".
  for (const auto& own : {Pairs{}, Pairs{{"dc", "own"}, {"a", "1"}, {"zz", "own"}, {"zzz", "3"}},
                          Pairs{{"A", "up"}, {"__name__", "x"}, {"m", ""}}}) {
    MetricPoint fused = Point("m", {}), merged = Point("m", {});
    for (const auto& [k, v] : own) fused.TagsMap.Set(k, v), merged.TagsMap.Set(k, v);
    // One point keeps the run apart and leaves the merging to the encoder; the other merges it
    // beforehand. The bytes must agree, even where the map holds its own "__name__" or an empty
    // value.
    fused.Run = run.labels();
    merged.TagsMap.Merge(run.labels());
    WriteRequestEncoder x, y;
    x.Add(fused);
    y.Add(merged);
    EXPECT_EQ(x.raw(), y.raw());
    // Labels() must give the merged view as well, so readers of a point see what the encoder
    // writes.
    EXPECT_EQ(fused.Labels().ToMap(), merged.TagsMap.ToMap());
  }
  EXPECT_EQ(b.stats().repaired_values, 1u);
  EXPECT_EQ(LabelsOf(Decode(b).timeseries(0)), (Pairs{{"__name__", "m"},
                                                      {"dc", "east"},
                                                      {"long", long_value},
                                                      {"utf", "ok\xEF\xBF\xBD"},
                                                      {"zz", "z"}}));
}

}  // namespace
}  // namespace obv::metrics_writer
