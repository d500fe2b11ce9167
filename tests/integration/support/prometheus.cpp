/*
 * Runs a Prometheus server as a child process and turns its HTTP API answers into JSON for tests.
 * Start blocks until the server reports ready, and Stop leaves the data folder alone, so Stop
 * followed by Start is a restart on the same port and data. Samples goes through Query, and Query
 * and Series go through Api, which answers null for a failure; the callers turn that null into an
 * empty array.
 */
#include "support/prometheus.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

namespace obv::it {

using namespace std::chrono_literals;

// Percent-encodes byte by byte: "{" becomes %7B. The loop variable is unsigned because isalnum is
// undefined for negative values, which plain char can give for bytes above 127.
std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Prometheus::Prometheus(const ScratchDir& dir) : QueryApi(FreePort()), dir_(dir.File("prometheus")) {
  // No out-of-order window: a sample older than its series' newest is refused (with the whole
  // request), so the exporter must deliver each series in time order, also across restarts.
  dir.Write("prometheus/prometheus.yml", "global: {scrape_interval: 1h}\n");
  Start();
}

Prometheus::~Prometheus() { Stop(); }

std::string Prometheus::WriteUrl() const {
  return fmt::format("http://127.0.0.1:{}/api/v1/write", port_);
}

void Prometheus::Start() {
  ProcessOptions o;
  o.argv = {"/usr/bin/prometheus",
            "--config.file=" + dir_ + "/prometheus.yml",
            "--storage.tsdb.path=" + dir_ + "/data",
            fmt::format("--web.listen-address=127.0.0.1:{}", port_),
            "--web.enable-remote-write-receiver",
            "--storage.tsdb.retention.time=30d",
            "--log.level=warn"};
  o.cwd = dir_;
  o.output_path = dir_ + "/prometheus.log";
  proc_ = StartServer(o, port_, "/-/ready", 60s, "prometheus");
}

void Prometheus::Stop() {
  // Makes a second Stop harmless, such as the destructor's after a test has stopped the server
  // itself.
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(30s);
  // Destroying the Process kills a server that outlived the 30 s wait.
  proc_.reset();
}

nlohmann::json QueryApi::Api(const std::string& path, const std::string& query) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  auto r = c.Get(("/api/v1/" + path + "?" + query).c_str());
  if (!r || r->status != 200) return nullptr;
  // With exceptions off, a malformed body gives a discarded value, which the next line turns into
  // null.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return nullptr;
  return j["data"];
}

nlohmann::json QueryApi::Query(const std::string& promql, double at) const {
  std::string q = "query=" + UrlEncode(promql);
  if (at > 0) q += fmt::format("&time={:.3f}", at);
  auto data = Api("query", q);
  return data.is_null() ? nlohmann::json::array() : data["result"];
}

nlohmann::json QueryApi::Samples(const std::string& selector, int64_t from, int64_t to) const {
  // A range selector evaluated at `to` returns the raw samples of the window.
  const int64_t window = std::max<int64_t>(1, to - from + 1);
  // From 100 to 160 gives [61s] read at 160, so the sample at 100 is inside the window.
  return Query(fmt::format("{}[{}s]", selector, window), static_cast<double>(to));
}

nlohmann::json QueryApi::Series(const std::string& selector) const {
  // start=0 also matches series that have no recent samples.
  auto data = Api("series", "match[]=" + UrlEncode(selector) + "&start=0");
  return data.is_null() ? nlohmann::json::array() : data;
}

}  // namespace obv::it
