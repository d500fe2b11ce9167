// A real VictoriaMetrics (Debian's package) on a free port with its data in a scratch folder,
// queried through its Prometheus-compatible API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/prometheus.h"

namespace obv::it {

class VictoriaMetrics : public QueryApi {
 public:
  // Starts it with the extra flags (e.g. "-dedup.minScrapeInterval=1ms") and waits until healthy.
  explicit VictoriaMetrics(const ScratchDir& dir, std::vector<std::string> flags = {});
  ~VictoriaMetrics();

  // The remote-write URL; each extra label ("name=value") is added to every series written there.
  std::string WriteUrl(const std::vector<std::string>& extra_labels = {}) const;
  // Makes what was written visible to queries at once.
  void Flush() const;
  // The stored samples of every series that matches (as /api/v1/export gives them, after the
  // deduplication the receiver was started with): (Unix seconds, value) in time order.
  using RawSeries = std::vector<std::pair<int64_t, double>>;
  std::vector<RawSeries> Export(const std::string& selector) const;

 private:
  std::unique_ptr<Process> proc_;
};

}  // namespace obv::it
