/*
 * Checks the Grafana dashboard in the repository as plain JSON, without a running Grafana. Each
 * test loads the file anew and stops if it cannot be parsed. The tests then look at the template
 * variables, at the layout and data source of the panels, and at the metric selectors in the
 * queries. The file is found through OBV_SOURCE_DIR, or from the working directory if that is not
 * set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace obv {
namespace {

using nlohmann::json;

json LoadDashboard() {
  const char* root = std::getenv("OBV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/deploy/grafana/obv-exporter.json");
  // With exceptions off, a missing or malformed file gives a discarded value, which the tests must
  // check before they read from it.
  return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Panels of the dashboard, those inside rows included.
std::vector<json> AllPanels(const json& dashboard) {
  std::vector<json> out;
  // Rows are returned as well as the panels inside them. A missing "panels" list counts as empty,
  // and only one level of nesting is followed.
  for (const auto& p : dashboard.value("panels", json::array())) {
    out.push_back(p);
    for (const auto& inner : p.value("panels", json::array())) out.push_back(inner);
  }
  return out;
}

TEST(DeployDashboard, VariablesPickDataSourceAndCollector) {
  const json d = LoadDashboard();
  ASSERT_FALSE(d.is_discarded());
  std::map<std::string, json> vars;
  for (const auto& v : d["templating"]["list"]) vars[v["name"]] = v;
  ASSERT_TRUE(vars.contains("datasource"));
  EXPECT_EQ(vars["datasource"]["type"], "datasource");
  EXPECT_EQ(vars["datasource"]["query"], "prometheus");
  ASSERT_TRUE(vars.contains("collector"));
  EXPECT_EQ(vars["collector"]["type"], "query");
  EXPECT_EQ(vars["collector"]["query"]["query"],
            "label_values(obv_export_points_total, collector)");
  EXPECT_EQ(vars["collector"]["datasource"]["uid"], "${datasource}");
}

// Every panel queries the chosen data source, ids are unique and no two panels overlap.
TEST(DeployDashboard, PanelsAreWellFormed) {
  const json d = LoadDashboard();
  ASSERT_FALSE(d.is_discarded());
  std::set<int> ids;
  // Holds every grid cell taken so far. A panel with x=0 and w=12 takes columns 0 to 11, so a
  // neighbour at x=12 touches it without a clash, while x=11 would insert a taken cell and fail.
  std::set<std::pair<int, int>> cells;
  for (const auto& p : AllPanels(d)) {
    const std::string title = p.value("title", "");
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second) << "duplicate id: " << title;
    const auto& g = p["gridPos"];
    const int x = g["x"], y = g["y"], w = g["w"], h = g["h"];
    // Grafana's grid is 24 columns wide.
    EXPECT_LE(x + w, 24) << title;
    for (int i = x; i < x + w; ++i) {
      for (int j = y; j < y + h; ++j) EXPECT_TRUE(cells.insert({i, j}).second) << title;
    }
    // Rows take part in the id and layout checks above but have no queries of their own.
    if (p["type"] == "row") continue;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}") << title;
    ASSERT_FALSE(p.value("targets", json::array()).empty()) << title;
    std::set<std::string> refs;
    for (const auto& t : p["targets"]) {
      EXPECT_EQ(t["datasource"]["uid"], "${datasource}") << title;
      EXPECT_TRUE(refs.insert(t["refId"].get<std::string>()).second) << title;
      EXPECT_FALSE(t.value("expr", "").empty()) << title;
    }
  }
}

// Every selector follows the instance variable, and those of per-collector metrics also the
// collector variable, so that no panel shows other exporters or collectors than the chosen.
TEST(DeployDashboard, SelectorsFollowTheVariables) {
  const json d = LoadDashboard();
  ASSERT_FALSE(d.is_discarded());
  // Group 1 is the metric name and group 2 the matchers in braces. A selector without braces
  // leaves group 2 empty, so it fails the instance check below instead of being passed over.
  const std::regex selector(R"(\b((?:obv|process)_[A-Za-z0-9_:]*)(\{[^}]*\})?)");
  // The whole name must match: obv_export_lag_seconds needs the collector matcher, while obv_ready
  // and the obv_remote_write_ metrics do not.
  const std::regex per_collector(
      "obv_(export|metadata|cloud_requests|enrichment_cache|duplicate_filter)_.*");
  int checked = 0;
  for (const auto& p : AllPanels(d)) {
    for (const auto& t : p.value("targets", json::array())) {
      const std::string expr = t["expr"];
      for (std::sregex_iterator it(expr.begin(), expr.end(), selector), end; it != end; ++it) {
        const std::string name = (*it)[1], matchers = (*it)[2];
        EXPECT_NE(matchers.find("instance=~\"$instance\""), std::string::npos)
            << name << " in " << expr;
        if (std::regex_match(name, per_collector)) {
          EXPECT_NE(matchers.find("collector=~\"$collector\""), std::string::npos)
              << name << " in " << expr;
        }
        ++checked;
      }
    }
  }
  // Without this the test would also pass if no selector had been found at all.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace obv
