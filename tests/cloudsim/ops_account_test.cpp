/*
 * Runs the simulator's account-level operations against one YAML world and checks the JSON they
 * return. The operation tests each build an AccountSim, which parses the world, hands it to a
 * Simulator and passes signed RPC requests straight to Simulator::Handle, with no socket between.
 * Hosts, groups, tasks, tags and resources in the answers are read off the YAML, so a change to
 * that text has to be matched in the assertions. The world parser is also tested directly, on the
 * same text and on small broken fragments.
 */
#include "cloudsim/ops_account.h"

#include <gtest/gtest.h>

#include <memory>

#include "cloudsim/simulator.h"
#include "cloudsim/world.h"
#include "sim_client.h"
#include "support/fake_clock.h"

namespace obv::cloudsim::testing {
namespace {

// The gaps and odd forms are deliberate test input: host-b has no region, ips or groups, host-a
// gives ips as a plain string instead of a list, i-2 has no resource group, and task 102 has
// json_data that is not JSON. m-1 shares its region and env=prod tag with i-1, so a tag listing
// for vmk must tell them apart by product.
constexpr const char* kAccountWorld = R"(
domain: nimbex.example
regions: [rg-central-1, rg-east-1]
accounts:
  - user_id: "100"
    keys: [{access_key: AK1, access_secret: secret-1}]
    resource_groups: [{id: rg-a, name: web}, {id: rg-b, name: db}]
    monitor_groups: [{id: 12, name: web-tier}, {id: 3, name: all}]
    hosts:
      - {id: i-1, region: rg-central-1, name: web-1, ips: [192.168.1.5, 47.1.2.3]}
      - {id: host-a, region: rg-east-1, name: on-prem-a, ips: "10.0.0.8", groups: [12, 3]}
      - {id: host-b, name: on-prem-b}
    site_monitors:
      - {id: st-1, name: home, address: "https://www.example.test", type: HTTP}
      - {id: st-2, name: shop, address: "https://shop.example.test", type: BROWSER}
    detect_tasks:
      - {id: 101, name: ping-h1, type: PING, group_id: 5, group_name: edge,
         json_data: {uri: /ping, host: h1}}
      - {id: 102, name: raw, type: HTTP, json_data: "not json"}
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-1, region: rg-central-1, resource_group: rg-a, tags: {env: prod, team: ops}}
          - {id: i-2, region: rg-central-1, tags: {env: dev}}
          - {id: i-3, region: rg-east-1, resource_group: rg-b, tags: {env: prod}}
      nbx_cdn:
        instances:
          - {id: cdn.example.test, region: rg-central-1, resource_group: rg-a}
      nbx_memora:
        instances:
          - {id: m-1, region: rg-central-1, tags: {env: prod}}
namespaces:
  nbx_vmk_dashboard:
    metrics: [{name: cpu_total}]
)";

// Member order matters: sim is built from world and clock, so both are declared, and therefore
// constructed, before it.
struct AccountSim {
  AccountSim() : world(Parse()), sim(world, {}, clock) {}
  static std::shared_ptr<const World> Parse() {
    auto w = ParseWorld(kAccountWorld);
    if (!w) ADD_FAILURE() << w.error().text();
    return std::make_shared<const World>(std::move(*w));
  }
  // Signs with the key pair of account 100 and the fake clock's time, so the signature's timestamp
  // agrees with the simulator. A status mismatch is recorded but does not stop the test, and the
  // body is still parsed and returned. Passing 400 as want_status lets refusals take the same
  // path.
  nlohmann::json Call(const std::string& host, const std::string& action,
                      const std::map<std::string, std::string>& params, const std::string& version,
                      int want_status = 200) {
    const auto r = sim.Handle(
        SignRpc({"AK1", "secret-1", ""}, host, action, params, clock.Now(), "n", version).request);
    EXPECT_EQ(r.status, want_status) << action << ": " << r.body;
    return Body(r);
  }
  obv::testing::FakeClock clock;
  std::shared_ptr<const World> world;
  Simulator sim;
};

constexpr const char* kMonitor = "monitor.nimbex.example";

TEST(CloudsimAccountWorld, ReadsHostsGroupsAndTasks) {
  auto w = ParseWorld(kAccountWorld);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Other warnings are tolerated; only one about an unknown key fails, as it would mean the parser
  // does not read part of the world.
  for (const auto& warning : w->warnings)
    EXPECT_EQ(warning.find("unknown key"), std::string::npos) << warning;
  const auto& m = w->accounts[0].metadata;
  ASSERT_EQ(m.hosts.size(), 3u);
  EXPECT_EQ(m.hosts[0].ips, (std::vector<std::string>{"192.168.1.5", "47.1.2.3"}));
  EXPECT_EQ(m.hosts[1].groups, (std::vector<int64_t>{12, 3}));
  EXPECT_EQ(m.site_monitors[1].type, "BROWSER");
  // A json_data map in the YAML reaches the metadata as JSON text. Comparing parsed values keeps
  // key order and spacing out of the test.
  EXPECT_EQ(nlohmann::json::parse(m.detect_tasks[0].json_data),
            nlohmann::json({{"uri", "/ping"}, {"host", "h1"}}));
  // A plain string is kept as it stands, even when it is not valid JSON.
  EXPECT_EQ(m.detect_tasks[1].json_data, "not json");

  // Each row pairs a YAML fragment with a piece of the expected error. The line break in the first
  // row is followed by four spaces so that hosts lines up with monitor_groups.
  const char* bad[][2] = {
      {"monitor_groups: [{id: 1}]\n    hosts: [{id: h, groups: [2]}]", "monitor group 2"},
      {"hosts: [{id: h}, {id: h}]", "listed twice"},
      {"detect_tasks: [{name: x}]", "\"id\" is required"},
      {"site_monitors: {id: x}", "must be a list"},
  };
  for (const auto& [yaml, want] : bad) {
    // The raw string ends in four spaces, which puts the start of the fragment in the same column
    // as keys and so makes it part of the account.
    const std::string text = std::string(R"(
accounts:
  - user_id: "1"
    keys: [{access_key: K, access_secret: S}]
    )") + yaml + "\n";
    auto r = ParseWorld(text);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  }
}

TEST(CloudsimAccountOps, MonitoredHostsAndTheirGroups) {
  AccountSim s;
  // Three hosts in pages of two give two pages: i-1 and host-a fill the first, and host-b is alone
  // on the second.
  auto page = s.Call(kMonitor, "DescribeMonitoringAgentHosts",
                     {{"PageNumber", "2"}, {"PageSize", "2"}}, "2019-01-01");
  EXPECT_EQ(page["PageTotal"], 2);
  EXPECT_EQ(page["Total"], 3);
  ASSERT_EQ(page["Hosts"]["Host"].size(), 1u);
  EXPECT_EQ(page["Hosts"]["Host"][0]["InstanceId"], "host-b");
  auto first = s.Call(kMonitor, "DescribeMonitoringAgentHosts", {{"PageSize", "2"}}, "2019-01-01");
  // The list of ips comes back as one string joined with commas.
  EXPECT_EQ(first["Hosts"]["Host"][0]["IpGroup"], "192.168.1.5,47.1.2.3");
  EXPECT_EQ(first["Hosts"]["Host"][1]["Region"], "rg-east-1");

  // The answer has one entry per pair of host and group: host-a is in groups 12 and 3 and gives
  // two. host-b has no group and "nope" is no host, and both are passed over without an error.
  auto groups =
      s.Call(kMonitor, "DescribeMonitorGroupByInstance",
             {{"InstanceIds.1", "host-a"}, {"InstanceIds.2", "host-b"}, {"InstanceIds.3", "nope"}},
             "2019-01-01");
  ASSERT_EQ(groups["GroupList"].size(), 2u);
  EXPECT_EQ(groups["GroupList"][0]["GroupId"], 12);
  EXPECT_EQ(groups["GroupList"][0]["GroupName"], "web-tier");
  EXPECT_EQ(groups["GroupList"][1]["InstanceId"], "host-a");

  std::map<std::string, std::string> many;
  // Builds InstanceIds.1 to InstanceIds.101, one request with more ids than the operation accepts.
  for (int i = 1; i <= 101; ++i) many["InstanceIds." + std::to_string(i)] = "h";
  s.Call(kMonitor, "DescribeMonitorGroupByInstance", many, "2019-01-01", 400);
}

TEST(CloudsimAccountOps, SiteMonitoringAndDetectionTasks) {
  AccountSim s;
  auto all = s.Call(kMonitor, "DescribeSiteMonitorList", {{"PageSize", "200"}}, "2019-01-01");
  EXPECT_EQ(all["TotalCount"], 2);
  // Code is a string here, while ErrorCode of TaskConfigList below is a number. The JSON
  // comparison tells the two types apart.
  EXPECT_EQ(all["Code"], "200");
  EXPECT_EQ(all["SiteMonitors"]["SiteMonitor"][0]["Address"], "https://www.example.test");
  auto browser =
      s.Call(kMonitor, "DescribeSiteMonitorList", {{"TaskType", "BROWSER"}}, "2019-01-01");
  ASSERT_EQ(browser["SiteMonitors"]["SiteMonitor"].size(), 1u);
  EXPECT_EQ(browser["SiteMonitors"]["SiteMonitor"][0]["TaskId"], "st-2");

  auto tasks = s.Call(kMonitor, "TaskConfigList", {{"PageSize", "1"}}, "2018-03-08");
  EXPECT_EQ(tasks["ErrorCode"], 200);
  EXPECT_EQ(tasks["Success"], true);
  EXPECT_EQ(tasks["PageTotal"], 2);
  const auto& t = tasks["TaskList"]["NodeTaskConfig"][0];
  EXPECT_EQ(t["Id"], 101);
  EXPECT_EQ(t["GroupId"], 5);
  // JsonData is a string that itself holds JSON, so it needs a second parse.
  EXPECT_EQ(nlohmann::json::parse(t["JsonData"].get<std::string>())["uri"], "/ping");
  s.Call(kMonitor, "TaskConfigList", {}, "2019-01-01", 400);  // other version
}

TEST(CloudsimAccountOps, TagRegionsAndTaggedResourcesInPages) {
  AccountSim s;
  auto regions = s.Call("tag.nimbex.example", "DescribeRegions", {}, "2018-08-28");
  ASSERT_EQ(regions["Regions"]["Region"].size(), 2u);
  EXPECT_EQ(regions["Regions"]["Region"][1]["RegionEndpoint"], "tag.rg-east-1.nimbex.example");

  // Tag pairs of rg-central-1 with every category: i-1 env, team, group; i-2 env. Pages of two
  // pairs split i-1 over two pages.
  std::map<std::string, std::string> q{{"RegionId", "rg-central-1"},
                                       {"ResourceARN.1", "arn:nbx:vmk:rg-central-1:*:instance/*"},
                                       {"Category", "All"},
                                       {"PageSize", "2"}};
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  // The first request carries no NextToken; after that, each answer's token goes into the next
  // request until an empty one ends the loop. The limit of ten pages stops the test if the token
  // never becomes empty.
  do {
    if (!token.empty()) q["NextToken"] = token;
    auto page = s.Call("tag.rg-central-1.nimbex.example", "ListTagResources", q, "2018-08-28");
    for (const auto& res : page["TagResources"]) {
      // Flattens the pages into one list, so the order of pairs is checked across the page break.
      // The four pairs fill exactly two pages, and the second must already return an empty token.
      for (const auto& tag : res["Tags"]) {
        seen.push_back(res["ResourceARN"].get<std::string>() + " " +
                       tag["Category"].get<std::string>() + " " + tag["Key"].get<std::string>() +
                       "=" + tag["Value"].get<std::string>());
      }
    }
    token = page["NextToken"];
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  // The request's ARN has "*" for the account; the returned ARNs carry the account's own id, 100.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "arn:nbx:vmk:rg-central-1:100:instance/i-1 Custom env=prod",
                      "arn:nbx:vmk:rg-central-1:100:instance/i-1 Custom team=ops",
                      "arn:nbx:vmk:rg-central-1:100:instance/i-1 System nbx:rm:rgId=rg-a",
                      "arn:nbx:vmk:rg-central-1:100:instance/i-2 Custom env=dev"}));

  // Custom only; another region; another kind of resource.
  auto custom =
      s.Call("tag.rg-east-1.nimbex.example", "ListTagResources",
             {{"RegionId", "rg-east-1"}, {"ResourceARN.1", "arn:nbx:vmk:rg-east-1:*:instance/*"}},
             "2018-08-28");
  // i-3 is the only match in rg-east-1. It also belongs to rg-b, but without Category=All that
  // System tag stays out, which leaves env=prod alone.
  ASSERT_EQ(custom["TagResources"].size(), 1u);
  EXPECT_EQ(custom["TagResources"][0]["Tags"].size(), 1u);
  // A well-formed ARN that matches nothing is answered with 200, an empty list and an empty token.
  auto none = s.Call(
      "tag.rg-central-1.nimbex.example", "ListTagResources",
      {{"RegionId", "rg-central-1"}, {"ResourceARN.1", "arn:nbx:mdbq:rg-central-1:*:instance/*"}},
      "2018-08-28");
  EXPECT_TRUE(none["TagResources"].empty());
  EXPECT_EQ(none["NextToken"], "");
  s.Call("tag.rg-central-1.nimbex.example", "ListTagResources",
         {{"RegionId", "rg-central-1"},
          {"ResourceARN.1", "arn:nbx:vmk:rg-central-1:*:instance/*"},
          {"NextToken", "forged"}},
         "2018-08-28", 400);
}

TEST(CloudsimAccountOps, ResourceGroupsAndResources) {
  AccountSim s;
  const char* rm = "resourcemanager.nimbex.example";
  // TotalCount covers both groups although the page holds one; PageSize repeats the requested
  // size.
  auto groups =
      s.Call(rm, "ListResourceGroups", {{"Status", "OK"}, {"PageSize", "1"}}, "2020-03-31");
  EXPECT_EQ(groups["TotalCount"], 2);
  EXPECT_EQ(groups["PageSize"], 1);
  EXPECT_EQ(groups["ResourceGroups"]["ResourceGroup"][0]["DisplayName"], "web");

  // The service name "cdn" selects the instances listed under the product nbx_cdn.
  auto cdn =
      s.Call(rm, "ListResources", {{"Service", "cdn"}, {"ResourceType", "domain"}}, "2020-03-31");
  EXPECT_EQ(cdn["TotalCount"], 1);
  const auto& r = cdn["Resources"]["Resource"][0];
  EXPECT_EQ(r["ResourceId"], "cdn.example.test");
  EXPECT_EQ(r["ResourceGroupId"], "rg-a");
  EXPECT_EQ(r["RegionId"], "rg-central-1");
  // Without a region in the query, the three vmk instances of both regions are counted. A page
  // size of 100 is still accepted; 101 below is refused.
  auto vmk = s.Call(rm, "ListResources", {{"Service", "vmk"}, {"PageSize", "100"}}, "2020-03-31");
  EXPECT_EQ(vmk["TotalCount"], 3);
  s.Call(rm, "ListResources", {{"PageSize", "101"}}, "2020-03-31", 400);
}

}  // namespace
}  // namespace obv::cloudsim::testing
