/*
 * Runs a VictoriaMetrics server for the lifetime of the object and reads its stored samples back.
 * A test writes to WriteUrl, calls Flush so that the samples can be seen at once, and then uses
 * Export or the inherited queries.
 */
#include "support/victoria_metrics.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <sstream>

namespace obv::it {

using namespace std::chrono_literals;

VictoriaMetrics::VictoriaMetrics(const ScratchDir& dir, std::vector<std::string> flags)
    : QueryApi(FreePort()) {
  ProcessOptions o;
  // The long retention keeps samples with old timestamps, and the zero latency offset lets queries
  // see the newest ones.
  o.argv = {"/usr/bin/victoria-metrics",
            "-storageDataPath=" + dir.File("vm"),
            fmt::format("-httpListenAddr=127.0.0.1:{}", port_),
            "-retentionPeriod=100y",
            "-loggerLevel=ERROR",
            "-search.latencyOffset=0s"};
  o.argv.insert(o.argv.end(), flags.begin(), flags.end());
  o.cwd = dir.path();
  o.output_path = dir.File("vm.log");
  proc_ = StartServer(o, port_, "/health", 60s, "victoria-metrics");
}

VictoriaMetrics::~VictoriaMetrics() {
  proc_->Signal(SIGTERM);
  // If this wait runs out, destroying proc_ kills the server.
  proc_->Wait(30s);
}

std::string VictoriaMetrics::WriteUrl(const std::vector<std::string>& extra_labels) const {
  std::string url = fmt::format("http://127.0.0.1:{}/api/v1/write", port_);
  // The label "a=b" gives "?extra_label=a%3Db"; further ones are joined with "&".
  for (size_t i = 0; i < extra_labels.size(); ++i)
    url += (i == 0 ? "?extra_label=" : "&extra_label=") + UrlEncode(extra_labels[i]);
  return url;
}

void VictoriaMetrics::Flush() const {
  httplib::Client c("127.0.0.1", port_);
  c.Get("/internal/force_flush");
}

std::vector<VictoriaMetrics::RawSeries> VictoriaMetrics::Export(const std::string& selector) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  std::vector<RawSeries> out;
  auto r = c.Get("/api/v1/export?match[]=" + UrlEncode(selector));
  if (!r || r->status != 200) return out;
  std::istringstream lines(r->body);
  // The export holds one JSON object per line, one for each series block.
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    RawSeries series;
    const auto& times = j["timestamps"];
    const auto& values = j["values"];
    // Milliseconds are cut to whole seconds: 1700000000999 becomes 1700000000.
    for (size_t i = 0; i < times.size() && i < values.size(); ++i)
      series.emplace_back(times[i].get<int64_t>() / 1000, values[i].get<double>());
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace obv::it
