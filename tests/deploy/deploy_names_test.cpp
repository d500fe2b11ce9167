/*
 * Tests the helpers that compare the metric names used by the dashboard and alert rules with those
 * the exporter offers. One helper pulls names out of a single PromQL expression, the next collects
 * them from both deploy files under a root directory, and the last lists the names that have no
 * sample in an exposition text. The parsing tests write their own files into a scratch directory.
 * One test reads the repository's real files instead, through OBV_SOURCE_DIR or the working
 * directory.
 */
#include "integration/support/deploy_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace obv::it {
namespace {

namespace fs = std::filesystem;

std::string RepoRoot() {
  const char* root = std::getenv("OBV_SOURCE_DIR");
  return root ? root : ".";
}

// A scratch repository root holding deploy files written by the test.
class ScratchRoot {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory, so it needs a writable buffer,
  // and the final path is known only after the call.
  ScratchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "obv-deploy-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchRoot() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates missing parent directories and replaces a file that is already there, which lets a
  // test swap one file between checks. The temporary stream closes at the end of its statement, so
  // the text is written out before the caller goes on.
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << text;
  }

 private:
  std::string path_;
};

using Names = std::set<std::string>;

// A name counts only where PromQL expects a metric. The harder cases are a closing brace inside a
// quoted label value, which must not end the matcher, a comment that ends at the newline so that
// obv_e after it still counts, and node_obv_x, which merely contains our prefix.
TEST(DeployNames, ExpressionNames) {
  const struct {
    const char* expr;
    Names names;
  } cases[] = {
      {"obv_export_lag_seconds > 3 * obv_export_period_seconds",
       {"obv_export_lag_seconds", "obv_export_period_seconds"}},
      {"histogram_quantile(0.95, sum by (le, service) "
       "(rate(obv_cloud_request_duration_seconds_bucket{service=~\"$service\"}[$__rate_interval]))"
       ")",
       {"obv_cloud_request_duration_seconds_bucket"}},
      {"rate(obv_x_sum[5m]) / rate(obv_x_count[5m])", {"obv_x_sum", "obv_x_count"}},
      // Label names in matchers and grouping lists, label values, strings and variables are
      // no metric names, even when they look like ours.
      {"sum(rate(obv_a_total{obv_label=\"obv_value\", outcome!='process_x'}[5m])) by (process_l)"
       " / on (obv_l) group_left(process_m) process_open_fds",
       {"obv_a_total", "process_open_fds"}},
      {"sum without (obv_l) (obv_b) * ignoring(process_l) group_right (obv_m) obv_c",
       {"obv_b", "obv_c"}},
      {"$obv_var + ${process_var} + obv_d{a=\"}\"}", {"obv_d"}},
      {"time() - process_start_time_seconds # obv_comment\n+ obv_e offset 5m",
       {"process_start_time_seconds", "obv_e"}},
      {"label_values(obv_export_points_total, collector)", {"obv_export_points_total"}},
      {"up{job=\"obv-exporter\"} == 0 and node_obv_x > 1e3", {}},
      {"max_over_time(obv_f[1h:5m]) > 0.10", {"obv_f"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricNamesInExpression(c.expr), c.names) << c.expr;
  }
}

TEST(DeployNames, ReadsDashboardAndRuleExpressions) {
  ScratchRoot root;
  // Names are expected from panel queries, also inside rows, and from variable queries in both
  // their forms, an object with a "query" field or a plain string. The description and the legend
  // hold names that must be left out.
  root.Write("deploy/grafana/obv-exporter.json", R"json({
    "description": "obv_in_description is text, not an expression",
    "templating": {"list": [
      {"name": "datasource", "type": "datasource", "query": "prometheus"},
      {"name": "collector", "type": "query",
       "query": {"query": "label_values(obv_from_variable, collector)", "refId": "v"}},
      {"name": "old", "type": "query", "query": "label_values(process_from_variable, x)"}
    ]},
    "panels": [
      {"type": "row", "panels": [
        {"targets": [{"expr": "rate(obv_in_row_total[5m])", "legendFormat": "{{obv_legend}}"}]}
      ]},
      {"targets": [{"expr": "histogram_quantile(0.5, rate(obv_h_bucket[5m]))"},
                   {"expr": "obv_h_sum / obv_h_count"}]}
    ]
  })json");
  // The block expression spans two lines and must be read whole. The annotation and the name given
  // by "record" are not queried, so neither may appear in the result, and a group without rules is
  // accepted.
  root.Write("deploy/prometheus/alerts.yml", R"yaml(groups:
  - name: a
    rules:
      - alert: One
        expr: |
          obv_in_rule > 3
          * obv_multi_line
        annotations:
          summary: "obv_in_annotation {{ $value }}"
      - record: obv_recorded
        expr: process_in_record
  - name: empty
)yaml");
  EXPECT_EQ(
      MetricNamesInDeployFiles(root.path()),
      (Names{"obv_from_variable", "process_from_variable", "obv_in_row_total", "obv_h_bucket",
             "obv_h_sum", "obv_h_count", "obv_in_rule", "obv_multi_line", "process_in_record"}));
}

// The steps build on each other: each one replaces a single file, so at every later step the other
// file is valid and the result can be traced to the one just written.
TEST(DeployNames, MissingOrBrokenFilesThrow) {
  ScratchRoot root;
  EXPECT_THROW(MetricNamesInDeployFiles(root.path()), std::runtime_error);
  root.Write("deploy/grafana/obv-exporter.json", R"({"panels": [}")");
  root.Write("deploy/prometheus/alerts.yml", "groups: []\n");
  EXPECT_THROW(MetricNamesInDeployFiles(root.path()), std::runtime_error);
  // An empty object is a valid dashboard with no queries, so neither "panels" nor "templating" is
  // required.
  root.Write("deploy/grafana/obv-exporter.json", "{}");
  EXPECT_NO_THROW(MetricNamesInDeployFiles(root.path()));
  root.Write("deploy/prometheus/alerts.yml", "groups: [ {rules: [ }\n");
  EXPECT_THROW(MetricNamesInDeployFiles(root.path()), std::runtime_error);
  // This is valid YAML but has no "groups" key. That must throw, since otherwise a misplaced rule
  // list would look like a file with no rules.
  root.Write("deploy/prometheus/alerts.yml", "rules: []\n");
  EXPECT_THROW(MetricNamesInDeployFiles(root.path()), std::runtime_error);
}

// The names the repository's dashboard and rules query are all self-metrics of the exporter
// (a misspelt name shows here, before any exporter runs).
TEST(DeployNames, RepositoryFilesQueryOnlyExportedNames) {
  // Every metric that the dashboard or the rules query must be listed here under the exact name of
  // its samples, so a query for a new metric needs a new entry.
  const Names families = {"obv_build_info",
                          "obv_shard_info",
                          "process_cpu_seconds_total",
                          "process_resident_memory_bytes",
                          "process_virtual_memory_bytes",
                          "process_open_fds",
                          "process_max_fds",
                          "process_start_time_seconds",
                          "obv_cloud_requests_total",
                          "obv_export_points_total",
                          "obv_export_points_dropped_total",
                          "obv_export_lag_seconds",
                          "obv_export_period_seconds",
                          "obv_export_last_batch_timestamp_seconds",
                          "obv_export_cursor_reopened_total",
                          "obv_remote_write_requests_total",
                          "obv_remote_write_samples_total",
                          "obv_remote_write_bytes_total",
                          "obv_remote_write_waiting_batches",
                          "obv_remote_write_oldest_waiting_seconds",
                          "obv_metadata_refresh_total",
                          "obv_metadata_last_success_timestamp_seconds",
                          "obv_metadata_refresh_duration_seconds",
                          "obv_metadata_items",
                          "obv_enrichment_cache_entries",
                          "obv_duplicate_filter_entries",
                          "obv_ready"};
  // Histograms are kept apart because their samples carry a suffix.
  // obv_cloud_request_duration_seconds_bucket is known, but the bare family name is not, as a
  // query for it would find no samples.
  const Names histograms = {"obv_cloud_request_duration_seconds",
                            "obv_remote_write_request_duration_seconds"};
  const Names used = MetricNamesInDeployFiles(RepoRoot());
  for (const auto& name : used) {
    bool known = families.contains(name);
    for (const auto& h : histograms) {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) known |= name == h + suffix;
    }
    EXPECT_TRUE(known) << name << " is no self-metric of the exporter";
  }
  // The loop above would pass on an empty set. These names must be found in the files, which also
  // shows that the expressions were really read.
  for (const char* alerted :
       {"obv_export_lag_seconds", "obv_export_period_seconds", "obv_cloud_requests_total",
        "obv_remote_write_waiting_batches", "obv_remote_write_oldest_waiting_seconds",
        "obv_metadata_last_success_timestamp_seconds"}) {
    EXPECT_TRUE(used.contains(alerted)) << alerted;
  }
}

TEST(DeployNames, NamesMissingFromExposition) {
  // The sample lines vary what may follow or precede a name: labels, a space, a tab with a
  // timestamp after the value, leading blanks and a carriage return at the end of the line.
  // Comment lines name metrics too but are not samples.
  const std::string exposition =
      "# HELP obv_export_lag_seconds Now minus the newest point delivered.\n"
      "# TYPE obv_export_lag_seconds gauge\n"
      "# TYPE obv_export_points_total counter\n"
      "obv_export_points_total{collector=\"1001\",namespace=\"ns\",metric=\"cpu\"} 12\n"
      "obv_ready 1\n"
      "  obv_indented 1\n"
      "obv_crlf 1\r\n"
      "obv_cloud_request_duration_seconds_bucket{service=\"monitor\",le=\"0.1\"} 3\n"
      "obv_cloud_request_duration_seconds_count{service=\"monitor\"} 3\n"
      "process_open_fds\t9 1700000000000\n"
      "\n";
  const Names names = {"obv_export_points_total",
                       "obv_export_points",       // only a prefix of a sample's name
                       "obv_export_lag_seconds",  // only in comments
                       "obv_ready",
                       "obv_indented",
                       "obv_crlf",
                       "obv_cloud_request_duration_seconds",  // family of the histogram
                       "obv_cloud_request_duration_seconds_bucket",
                       "obv_cloud_request_duration_seconds_sum",
                       "process_open_fds",
                       "process_open"};
  // Names are compared whole, so obv_export_points is missing although obv_export_points_total is
  // there. The _sum of the histogram is missing because only its _bucket and _count have lines.
  // The result comes in alphabetical order.
  EXPECT_EQ(NamesMissingFrom(names, exposition),
            (std::vector<std::string>{
                "obv_cloud_request_duration_seconds", "obv_cloud_request_duration_seconds_sum",
                "obv_export_lag_seconds", "obv_export_points", "process_open"}));
  // The two empty inputs: with no exposition every name is missing, and with no names nothing can
  // be.
  EXPECT_EQ(NamesMissingFrom({"obv_ready"}, ""), std::vector<std::string>{"obv_ready"});
  EXPECT_TRUE(NamesMissingFrom({}, exposition).empty());
}

}  // namespace
}  // namespace obv::it
