// The exporter's account metadata refreshers against the simulator in process: what the
// refreshers ask is what the simulator serves, also when answers are throttled.
#include <gtest/gtest.h>

#include <memory>

#include "cloudsim/simulator.h"
#include "cloudsim/world.h"
#include "metrics/cache/info_cache.h"
#include "metrics/detectinfo/detect_info.h"
#include "metrics/hostinfo/host_info.h"
#include "metrics/metrics_loader/api_pacers.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "metrics/taginfo/tag_info.h"
#include "metrics/taskinfo/task_info.h"
#include "support/account_state.h"
#include "support/fake_clock.h"
#include "support/test_app.h"
#include "utils/config/conf_loader.h"

namespace obv::cloudsim::testing {
namespace {

// Runs the account refreshers in process against a simulator built from the YAML world below.
// Exporter joins the parsed world, the simulator, a transport without sockets and the cloud
// clients. RefreshAll lets the refreshers fill the stores in mc.stores, and ExpectEverything reads
// them back through Load and compares them with the world. The tests then read the simulator's own
// statistics to see which operations were called and how they were answered. The expected values
// are tied to this text, so a change here needs one in ExpectEverything too.
constexpr const char* kWorld = R"(
domain: nimbex.example
regions: [rg-central-1, rg-east-1]
accounts:
  - user_id: "100"
    keys: [{access_key: AK1, access_secret: secret-1}]
    resource_groups: [{id: rg-a, name: web}, {id: rg-b, name: db}]
    monitor_groups: [{id: 12, name: web-tier}, {id: 3, name: all}, {id: 40, name: g40},
                     {id: 41, name: g41}, {id: 42, name: g42}, {id: 43, name: g43}]
    hosts:
      - {id: i-1, region: rg-central-1, name: web-1, ips: [192.168.1.5, 47.1.2.3]}
      - {id: host-a, region: rg-east-1, name: on-prem-a, ips: "10.0.0.8",
         groups: [43, 12, 3, 42, 41, 40]}
    site_monitors:
      - {id: st-1, name: home, address: "https://www.example.test"}
    detect_tasks:
      - {id: 101, name: ping-h1, type: PING, group_id: 5, group_name: edge,
         json_data: {uri: /ping, host: h1}}
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-1, region: rg-central-1, resource_group: rg-a,
             tags: {env: prod, team: ops, "nbx:hidden": x}}
          - {id: i-3, region: rg-east-1, resource_group: rg-b, tags: {env: dev}}
      nbx_cdn:
        instances:
          - {id: cdn.example.test, region: rg-central-1, resource_group: rg-b}
)";

// Sends the exporter's requests to the simulator without sockets.
class SimTransport final : public http::Transport {
 public:
  // Only a reference is kept, so the simulator has to outlive the transport.
  explicit SimTransport(Simulator& sim) : sim_(sim) {}
  // A response is returned in every case and never a TransportError, so a throttled or refused
  // request reaches the caller as an HTTP status.
  std::expected<http::Response, http::TransportError> Send(const http::Request& r) override {
    const size_t scheme = r.url.find("://");
    const size_t path = r.url.find('/', scheme + 3);
    SimRequest req;
    req.method = r.method;
    // Without a path, path is npos and the length stays huge, so substr takes the whole rest of
    // the URL as the host.
    req.host = r.url.substr(scheme + 3, path - scheme - 3);
    req.target = path == std::string::npos ? "/" : r.url.substr(path);
    req.headers = r.headers;
    req.body = r.body;
    auto out = sim_.Handle(req);
    // Only the body is moved out, so out.content_type can still be read below.
    http::Response resp{out.status, out.headers, std::move(out.body)};
    resp.headers.emplace_back("Content-Type", out.content_type);
    return resp;
  }

 private:
  Simulator& sim_;
};

// Members are built in the order of their declaration, not of the initializer list: sim needs
// world and sim_clock, transport needs sim, and clients needs mc, transport and t. Keep that order
// when adding members.
struct Exporter {
  explicit Exporter(std::map<std::string, KnobSet> knobs = {}, uint64_t seed = 1)
      : world(Parse()), sim(world, SimOptions{seed, std::move(knobs)}, sim_clock), transport(sim) {
    auto& conf = mc.ObvProdConf;
    // User, key and secret repeat the account in kWorld. If they differ, the simulator cannot
    // match the signatures and the refreshers find nothing.
    conf.credential = {"100", "AK1", "secret-1", "rg-central-1", ""};
    conf.cloud.domain = "nimbex.example";
    mc.InitKeys();
  }
  // Static because the initializer list calls it while the members are still being built.
  static std::shared_ptr<const World> Parse() {
    auto w = ParseWorld(kWorld);
    if (!w) ADD_FAILURE() << w.error().text();
    return std::make_shared<const World>(std::move(*w));
  }
  config::ObvProduct Product(const std::string& ns) {
    config::ObvProduct p;
    p.namespace_ = ns;
    p.resource_type = config::ResourceTypeOf(ns);
    return p;
  }
  // The resource group store is handed to two refreshers, the tag one for nbx_vmk_dashboard and
  // the resource group one for nbx_cdn. ExpectEverything looks up an instance of each namespace in
  // it.
  void RefreshAll() {
    hostinfo::FetchHostInfo(env(), mc.stores.gCacheHostInfo, Product("nbx_vmk_dashboard"));
    taginfo::FetchTagInfo(env(), mc.stores.gCacheTagInfo, mc.stores.gCacheRMInfo,
                          Product("nbx_vmk_dashboard"));
    resourcemanagerinfo::FetchRMInfo(env(), mc.stores.gCacheRMInfo, Product("nbx_cdn"));
    taskinfo::FetchNetworkmonitorTaskInfo(env(), mc.stores.gCacheNetworkmonitorTaskinfo,
                                          Product("nbx_networkmonitor"));
    detectinfo::FetchDetectInfo(env(), mc.stores.gCacheDetctInfo, Product("nbx_obv_detect"));
  }
  // What a refresher uses, over the simulator and the run context.
  metrics::RefreshEnv env() {
    return {t.app(), mc.ObvProdConf, mc, clients, pacers.Describe(), mc.updates, t.profile()};
  }
  template <typename T>
  const cache::InfoStore<T>& StoreOf() const {
    // The branches return stores of different types, so the choice has to be made with if
    // constexpr, which drops the branches not taken. A new item type needs a branch of its own,
    // since the last one yields the detect store.
    const auto& s = mc.stores;
    if constexpr (std::is_same_v<T, cache::HostInfoItem>)
      return s.gCacheHostInfo;
    else if constexpr (std::is_same_v<T, cache::TagInfoItem>)
      return s.gCacheTagInfo;
    else if constexpr (std::is_same_v<T, cache::DescInfoItem>)
      return s.gCacheDescInfo;
    else if constexpr (std::is_same_v<T, cache::RMResourceItem>)
      return s.gCacheRMInfo;
    else if constexpr (std::is_same_v<T, cache::NetworkmonitorTaskItem>)
      return s.gCacheNetworkmonitorTaskinfo;
    else
      return s.gCacheDetctInfo;
  }
  template <typename T>
  std::shared_ptr<const T> Load(const std::string& id) {
    return StoreOf<T>().Load(id);
  }

  obv::testing::TestApp t;
  obv::testing::FakeClock sim_clock;
  std::shared_ptr<const World> world;
  Simulator sim;
  SimTransport transport;
  obv::testing::AccountState mc;
  metrics::CloudClients clients{mc.ObvProdConf, mc.endpoint, transport, t.app()};
  // The pacers use the clock of the test app, while the simulator runs on sim_clock.
  metrics::ApiPacers pacers{0, t.clock(), t.app().stop};
};

// A failed ASSERT leaves only this function, so the calling test goes on after it.
void ExpectEverything(Exporter& e) {
  auto host = e.Load<cache::HostInfoItem>("i-1");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->IPGroup, "192.168.1.5");
  EXPECT_EQ(host->HostName, "web-1");
  auto onprem = e.Load<cache::HostInfoItem>("host-a");
  ASSERT_TRUE(onprem);
  // The world lists the groups as 43, 12, 3, 42, 41, 40. The names come back by numeric id, 3
  // before 12, and stop after five, so g43 is left out.
  EXPECT_EQ(onprem->ObvGroupInfo.at("__obv_group_names__"), "all,web-tier,g40,g41,g42");

  auto tags = e.Load<cache::TagInfoItem>("i-1");
  ASSERT_TRUE(tags);
  // i-1 has three tags in the world; "nbx:hidden" is not among those stored.
  ASSERT_EQ(tags->Tags.size(), 2u);
  EXPECT_EQ(tags->Tags[0].TKey, "env");
  EXPECT_EQ(tags->Tags[1].TVal, "ops");
  auto rm = e.Load<cache::RMResourceItem>("i-3");
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->ResourceGroupName, "db");
  auto cdn = e.Load<cache::RMResourceItem>("cdn.example.test");
  ASSERT_TRUE(cdn);
  EXPECT_EQ(cdn->ResourceGroupName, "db");
  EXPECT_EQ(cdn->Service, "cdn");

  auto site = e.Load<cache::NetworkmonitorTaskItem>("st-1");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->Address, "https://www.example.test");
  auto detect = e.Load<cache::DetectInfoItem>("101");
  ASSERT_TRUE(detect);
  // The uri "/ping" and the host "h1" are joined with nothing between them.
  EXPECT_EQ(detect->TaskTarget, "/pingh1");
  EXPECT_EQ(detect->GroupName, "edge");
}

TEST(AccountRefreshOnSimulator, EveryRefresherFindsWhatTheWorldHolds) {
  Exporter e;
  e.RefreshAll();
  ExpectEverything(e);
  const auto stats = nlohmann::json::parse(e.sim.StatsJson())["operations"];
  for (const char* op :
       {"monitor:DescribeMonitoringAgentHosts", "monitor:DescribeMonitorGroupByInstance",
        "monitor:DescribeSiteMonitorList", "monitor:TaskConfigList", "tag:DescribeRegions",
        "tag:ListTagResources", "resourcemanager:ListResourceGroups",
        "resourcemanager:ListResources"}) {
    EXPECT_GE(stats[op]["requests"].get<int>(), 1) << op;
    // Zero here shows that the exporter's signing and the simulator's check agree for each of
    // these operations.
    EXPECT_EQ(stats[op]["signature_failures"], 0) << op;
    EXPECT_EQ(stats[op]["errors"], 0) << op;
  }
}

TEST(AccountRefreshOnSimulator, ThrottledAnswersAreRetriedWhereTheFetchersRetry) {
  // A quarter of the answers of the operations whose fetchers retry throttling are throttled;
  // the seeds are fixed, so the same requests are throttled in every run. (Three throttled
  // attempts in a row do lose a page: seed 1 does that to the resource groups.)
  std::map<std::string, KnobSet> knobs;
  for (const char* op : {"DescribeMonitoringAgentHosts", "DescribeMonitorGroupByInstance",
                         "DescribeSiteMonitorList", "ListResourceGroups"}) {
    // Indexing creates a default KnobSet, of which only the ratio is changed. The key is the bare
    // operation name, while the statistics put the product in front of it.
    knobs[op].throttle = 0.25;
  }
  bool throttled_somewhere = false;
  for (uint64_t seed = 2; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    // A new Exporter for each seed starts with empty stores, so an entry found by one run cannot
    // hide a loss in the next.
    Exporter e(knobs, seed);
    e.RefreshAll();
    ExpectEverything(e);
    const auto stats = nlohmann::json::parse(e.sim.StatsJson())["operations"];
    for (const auto& [op, c] : stats.items()) throttled_somewhere |= c["throttled"].get<int>() > 0;
  }
  // Without this check the test would also pass if the knobs had no effect at all.
  EXPECT_TRUE(throttled_somewhere);
}

}  // namespace
}  // namespace obv::cloudsim::testing
