/*
 * Turns the exporter's own metrics into points and writes them to the receiver at a fixed
 * interval. The push loop settles its extra labels once, then in each round exposes the registry,
 * stamps all samples with one clock reading and hands the points to the remote write. It blocks
 * its thread until the sleep reports a stop.
 */
#include "exporter/selfmon_push.h"

#include <chrono>

#include "utils/tools/host_name.h"
#include "utils/tools/unix_time.h"

namespace obv::exporter {

std::vector<metrics_writer::MetricPoint> SelfmonPoints(
    const selfmon::Exposition& exposition, const std::map<std::string, std::string>& extra,
    int64_t t, metrics_writer::SeriesStorage& storage) {
  std::vector<metrics_writer::MetricPoint> points;
  for (const auto& [name, family] : exposition.families()) {
    for (const selfmon::Sample& s : family.samples) {
      metrics_writer::MetricPoint p;
      p.Metric = storage.strings.Save(s.name);
      for (const auto& [k, v] : s.labels)
        p.TagsMap.Set(storage.strings.Save(k), storage.strings.Save(v));
      for (const auto& [k, v] : extra)
        p.TagsMap.Set(storage.strings.Save(k), storage.strings.Save(v));
      p.Time = t;
      p.Value = s.value;
      points.push_back(std::move(p));
    }
  }
  return points;
}

void RunSelfmonPush(const selfmon::Registry& registry, const config::ObvSelfmon& conf,
                    const metrics_writer::MetricWriterClient& client, const Runtime& rt) {
  std::map<std::string, std::string> extra = conf.labels;
  if (!extra.contains("job")) extra["job"] = "obv-exporter";
  if (!extra.contains("instance")) {
    // Without a host name the label is left out rather than sent empty.
    if (std::string host = tools::HostName(); !host.empty()) extra["instance"] = std::move(host);
  }
  const auto interval = std::chrono::seconds(conf.interval > 0 ? conf.interval : 60);
  rt.log().Info("selfmon push start interval:{}s, endpoint:{}", interval.count(), client.shown_url);
  while (rt.Sleep(interval)) {
    // Declared before the points, whose texts it keeps, so it is destroyed after them; a fresh one
    // each round keeps texts from piling up.
    metrics_writer::SeriesStorage storage;
    const auto points =
        SelfmonPoints(registry.Expose(), extra, tools::UnixSeconds(*rt.clock), storage);
    // A stop during the write is not logged as a failure.
    if (auto err = metrics_writer::RemoteWrite(client, points, rt); err && !err->stopped()) {
      rt.log().Error("selfmon push fail err:{}", *err);
    }
  }
  rt.log().Info("selfmon push stop");
}

}  // namespace obv::exporter
