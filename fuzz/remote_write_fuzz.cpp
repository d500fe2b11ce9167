// The remote-write encoder on fuzzed series: a shared prepared run (what a cached item adds to
// every series of its resource) and points with their own labels. The compressed request is
// decoded with the generated protobuf classes and must hold exactly the series the wire
// contract gives: per series "__name__" and the labels with a valid name and a non-empty value
// (the run winning a name both have), sorted by name, values repaired to valid UTF-8; series
// with a bad name left out.
#include <fuzzer/FuzzedDataProvider.h>
#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "remote.pb.h"
#include "utils/metrics_writer/utf8.h"
#include "utils/metrics_writer/write_request.h"

namespace {

using namespace obv::metrics_writer;
using obv::fuzz::Check;

// The texts of one input, kept in place while the points point into them.
class Texts {
 public:
  explicit Texts(FuzzedDataProvider& in) : in_(in) {}
  std::string_view Next() { return kept_.emplace_back(in_.ConsumeRandomLengthString(40)); }
  Label NextLabel() {
    const std::string_view name = Next();
    return {name, Next()};
  }

 private:
  FuzzedDataProvider& in_;
  std::deque<std::string> kept_;
};

struct Expected {
  std::vector<std::pair<std::string, std::string>> labels;
  uint64_t value_bits = 0;
  int64_t timestamp_ms = 0;
};

// What the series of p must be on the wire; adds its repaired values to repaired.
Expected Expect(const MetricPoint& p, size_t& repaired) {
  std::map<std::string, std::string> merged;
  for (const Label& l : p.TagsMap) merged[std::string(l.name)] = l.value;
  for (const Label& l : p.Run) merged[std::string(l.name)] = l.value;
  merged.erase("__name__");
  Expected e;
  merged["__name__"] = p.Metric;
  for (auto& [name, value] : merged) {
    if (name != "__name__") {
      if (value.empty() || !ValidLabelName(name)) continue;
      if (!ValidUtf8(value)) {
        ++repaired;
        value = RepairUtf8(value);
      }
    }
    e.labels.emplace_back(name, value);
  }
  std::memcpy(&e.value_bits, &p.Value, sizeof e.value_bits);
  int64_t ms;
  e.timestamp_ms =
      __builtin_mul_overflow(p.Time, int64_t{1000}, &ms)
          ? (p.Time < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max())
          : ms;
  return e;
}

void CheckSeries(const obv::prompb::TimeSeries& got, const Expected& want) {
  Check(got.labels_size() == static_cast<int>(want.labels.size()), "label count");
  for (int i = 0; i < got.labels_size() && i < static_cast<int>(want.labels.size()); ++i) {
    Check(got.labels(i).name() == want.labels[i].first, "label name");
    Check(got.labels(i).value() == want.labels[i].second, "label value");
  }
  Check(got.samples_size() == 1, "one sample per series");
  uint64_t bits;
  const double value = got.samples(0).value();
  std::memcpy(&bits, &value, sizeof bits);
  Check(bits == want.value_bits, "sample value");
  Check(got.samples(0).timestamp() == want.timestamp_ms, "sample time");
  Check(got.exemplars_size() == 0, "no exemplars");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Texts texts(in);

  LabelSet run_labels;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) run_labels.Set(texts.NextLabel());
  const LabelRun run(run_labels.labels());

  std::vector<MetricPoint> points;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    MetricPoint& p = points.emplace_back();
    // Series of a batch mostly share their name.
    p.Metric =
        points.size() > 1 && in.ConsumeBool() ? points[points.size() - 2].Metric : texts.Next();
    for (int k = in.ConsumeIntegralInRange(0, 6); k > 0; --k) p.TagsMap.Set(texts.NextLabel());
    if (in.ConsumeBool()) p.Run = run.labels();
    p.Time = in.ConsumeIntegral<int64_t>();
    const uint64_t bits = in.ConsumeIntegral<uint64_t>();
    std::memcpy(&p.Value, &bits, sizeof bits);
  }

  std::vector<Expected> want;
  size_t bad = 0, repaired = 0;
  std::string first_bad;
  for (const MetricPoint& p : points) {
    if (!ValidMetricName(p.Metric)) {
      if (bad++ == 0) first_bad = p.Metric;
      continue;
    }
    want.push_back(Expect(p, repaired));
  }

  WriteRequestEncoder enc;
  const EncodeStats stats = enc.Encode(points);
  Check(stats.series == want.size(), "series count");
  Check(stats.bad_names == bad && stats.first_bad_name == first_bad, "bad names");
  Check(stats.repaired_values == repaired, "repaired values");

  std::string body, raw;
  enc.Compress(body);
  Check(snappy::Uncompress(body.data(), body.size(), &raw), "snappy block");
  Check(raw == enc.raw(), "compression round trip");
  obv::prompb::WriteRequest req;
  Check(req.ParseFromString(raw), "protobuf WriteRequest");
  Check(req.timeseries_size() == static_cast<int>(want.size()), "decoded series count");
  for (int i = 0; i < req.timeseries_size() && i < static_cast<int>(want.size()); ++i) {
    CheckSeries(req.timeseries(i), want[static_cast<size_t>(i)]);
  }
  Check(req.metadata_size() == 0, "no metadata");

  // A reused encoder writes the same bytes again.
  const std::string first(enc.raw());
  enc.Encode(points);
  Check(enc.raw() == first, "a reused encoder gives the same request");
  return 0;
}
