/*
 * Checks how a collected point becomes an output point: names are made valid, and labels are added
 * from the item stores, the configuration and the deployment profile. Apart from the first test,
 * each case fills the stores or settings it needs and then sends points through the fixture's
 * Format helper, which builds a plan, calls FormatData and returns the labels as a plain map. The
 * stores keep their content between calls within one test, so the order of storing and formatting
 * matters, above all where cached enrichment is checked. Each test gets a fresh fixture, so
 * nothing carries over to the next.
 */
#include "metrics/obvmetrics/format_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "metrics/cache/item_stores.h"
#include "metrics/obvmetrics/name_regulation.h"
#include "support/test_app.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"

namespace obv::obvmetrics {
namespace {

using cache::DescInfoItem;
using Labels = std::map<std::string, std::string>;

// Bytes other than ASCII letters, digits and underscores become underscores, and "f_" goes in
// front when the original first byte could not start a name. The two-byte "\xC3\xA9" shows that
// the original byte decides: it turns into "__", which would be a valid start, yet the result is
// "f_" plus "__".
TEST(NameRegulationForPrometheus, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "f_"},         {"app.name", "app_name"}, {"9lives", "f_9lives"}, {"\xC3\xA9", "f___"},
      {"_ok_1", "_ok_1"}, {"a-b c", "a_b_c"},       {"Env", "Env"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NameRegulationForPrometheus(in), want) << in;

  metrics_writer::StringArena arena;
  const std::string valid = "env";
  EXPECT_EQ(RegulatedName({}, valid, arena).data(), valid.data());  // no copy needed
  EXPECT_EQ(RegulatedName("tag_", "app.name", arena), "tag_app_name");
  // The name is made valid before the prefix is added: "9x" first becomes "f_9x", although
  // "tag_9x" would already be a valid name.
  EXPECT_EQ(RegulatedName("tag_", "9x", arena), "tag_f_9x");
}

// Holds what a point needs while it is formatted and afterwards. The points and their labels sit
// in deques because adding at the end leaves earlier elements at their addresses, so nothing that
// refers to an earlier call's data is left dangling by a later call.
class FormatTest : public ::testing::Test {
 protected:
  // Formats a point of ns with the instance id and labels given.
  Labels Format(const std::string& ns, std::string_view id, Labels own, int64_t time = 1700000000,
                MetricPoint* out = nullptr) {
    points_.emplace_back();
    owned_.push_back(std::move(own));
    ObvMetric& p = points_.back();
    p.Namespace = ns;
    p.MetricName = "Nimbex_m";
    p.InstanceID = id;
    p.MetricValue.MetricValue = 2.5;
    p.MetricValue.Timestamp = time;
    for (const auto& [k, v] : owned_.back()) p.MetricValue.Label.Set(k, v);
    // The plan is made anew on each call, so a test can change conf_ or profile_ between two calls
    // and see the effect in the second.
    const SeriesPlan plan = MakeSeriesPlan(conf_, profile_.get(), ns);
    MetricPoint mp = FormatData(p, plan, stores_, storage_);
    EXPECT_EQ(mp.Metric, "Nimbex_m");
    EXPECT_EQ(mp.Value, 2.5);
    // The labels are copied into an owning map before the point is moved out to the caller.
    Labels got = mp.Labels().ToMap();
    if (out) *out = std::move(mp);
    return got;
  }
  void Desc(const std::string& key, std::string region, std::string desc,
            std::map<std::string, std::string> extra = {}) {
    stores_.gCacheDescInfo.Store(key, DescInfoItem{.InstanceID = key,
                                                   .RegionID = std::move(region),
                                                   .Desc = std::move(desc),
                                                   .Extra = std::move(extra)});
  }

  testing::TestApp t_;
  // Initialized from t_, so it must stay declared after it. It points to a const profile; a test
  // that needs other settings copies the profile and replaces the pointer.
  std::shared_ptr<const config::DeploymentProfile> profile_ = t_.profile_ptr();
  config::ObvConf conf_;
  cache::ItemStores stores_;
  SeriesStorage storage_;
  std::deque<ObvMetric> points_;
  std::deque<Labels> owned_;
};

TEST_F(FormatTest, OwnLabelsWithValuesAndResourceGroupForEveryNamespace) {
  stores_.gCacheRMInfo.Store(
      "i-1", cache::RMResourceItem{
                 .ResourceGroupName = "prod", .ResourceGroupID = "rg-9", .InstanceID = "i-1"});
  // A namespace with no rules of its own still gets the resource group, while the point's own
  // "empty" label is dropped because it has no value.
  EXPECT_EQ(Format("custom_ns", "i-1", {{"instanceId", "i-1"}, {"empty", ""}}),
            (Labels{{"instanceId", "i-1"}, {"rmgroup_id", "rg-9"}, {"rmgroup_name", "prod"}}));
  // Without an instance id nothing keyed by it is looked up.
  stores_.gCacheRMInfo.Store("", cache::RMResourceItem{.ResourceGroupID = "rg-empty"});
  EXPECT_EQ(Format("custom_ns", "", {{"a", "b"}}), (Labels{{"a", "b"}}));
}

// The merged tags, description and group of a resource are kept per namespace and reused only
// while they are what the stores hold.
TEST_F(FormatTest, EnrichmentFollowsTheStores) {
  const auto tags = [&](std::string env) {
    stores_.gCacheTagInfo.Store("i-1",
                                cache::TagInfoItem{.InstanceID = "i-1", .Tags = {{"env", env}}});
  };
  // Takes the addresses of the cached entries, sorted so that two snapshots compare equal whatever
  // order Range visits them in. Equal addresses show that an entry was kept rather than rebuilt
  // with the same content.
  const auto entries = [&] {
    std::vector<const void*> out;
    stores_.gCacheSeriesEnrichment.Range(
        [&](const auto&, const auto& e) { out.push_back(e.get()); });
    std::sort(out.begin(), out.end());
    return out;
  };
  tags("prod");
  Desc("i-1", "rg-1", "orders");
  stores_.gCacheRMInfo.Store(
      "i-1", cache::RMResourceItem{.ResourceGroupName = "shop", .ResourceGroupID = "rg-9"});
  const Labels first = Format("nbx_qdb_dashboard", "i-1", {{"instanceId", "i-1"}});
  EXPECT_EQ(first, (Labels{{"instanceId", "i-1"},
                           {"tag_env", "prod"},
                           {"regionId", "rg-1"},
                           {"desc", "orders"},
                           {"rmgroup_id", "rg-9"},
                           {"rmgroup_name", "shop"}}));
  const auto made = entries();
  ASSERT_EQ(made.size(), 1u);

  // Another resource's item changed: the entry is checked and kept.
  stores_.gCacheTagInfo.Store("i-2", cache::TagInfoItem{.InstanceID = "i-2"});
  EXPECT_EQ(Format("nbx_qdb_dashboard", "i-1", {{"instanceId", "i-1"}}), first);
  EXPECT_EQ(entries(), made);

  // Its own items changed: made anew from them.
  tags("staging");
  Desc("i-1", "rg-1", "orders-v2");
  // Not const, because operator[] inserts a missing key. A label that is absent therefore reads as
  // an empty string and fails the comparisons below.
  Labels now = Format("nbx_qdb_dashboard", "i-1", {{"instanceId", "i-1"}});
  EXPECT_EQ(now["tag_env"], "staging");
  EXPECT_EQ(now["desc"], "orders-v2");
  // The rebuilt entry takes the place of the stale one instead of being added beside it.
  EXPECT_EQ(entries().size(), 1u);

  // Each namespace has its own entry (here: the description's name label).
  EXPECT_EQ(Format("nbx_rocketmq", "i-1", {})["rocketmq_name"], "orders-v2");
  EXPECT_EQ(entries().size(), 2u);
}

// Pruning forgets the enrichment of resources no store holds any more, and keeps that of
// resources still stored, whatever a refresh replaced.
TEST_F(FormatTest, EnrichmentOfResourcesThatLeftTheStoresIsForgotten) {
  const auto tags = [&](const std::string& id) {
    stores_.gCacheTagInfo.Store(id, cache::TagInfoItem{.InstanceID = id, .Tags = {{"env", "a"}}});
  };
  // One call handles a single shard, so a full pass visits all of them and adds up the entries
  // each call forgot.
  const auto prune = [&] {
    size_t n = 0;
    for (size_t shard = 0; shard < decltype(stores_.gCacheSeriesEnrichment)::kShards; ++shard) {
      n += cache::ForgetDepartedEnrichment(stores_, shard);
    }
    return n;
  };
  // Names each entry by the tag item it was built from, else by its description item. An entry
  // made when neither store knew the resource shows as "(none)".
  const auto kept = [&] {
    std::set<std::string> ids;
    stores_.gCacheSeriesEnrichment.Range([&](const auto&, const auto& e) {
      ids.insert(e->tags ? e->tags->InstanceID : e->desc ? e->desc->InstanceID : "(none)");
    });
    return ids;
  };
  tags("i-1");
  Desc("i-2", "rg-1", "orders");
  tags("i-3");
  // Called only for the side effect of filling the cache. Even i-4, about which nothing is stored,
  // gets an entry, hence the four below.
  for (const char* id : {"i-1", "i-2", "i-3", "i-4"}) Format("nbx_qdb_dashboard", id, {});
  ASSERT_EQ(stores_.gCacheSeriesEnrichment.Size(), 4u);

  tags("i-1");                         // a refresh replaced its item: still stored
  stores_.gCacheTagInfo.Erase("i-3");  // left the stores
  EXPECT_EQ(prune(), 2u);              // i-3, and i-4 that had nothing stored
  // i-2 has a description but no tags, so being held by one store is enough to keep an entry.
  EXPECT_EQ(kept(), (std::set<std::string>{"i-1", "i-2"}));
  EXPECT_EQ(prune(), 0u);

  // A forgotten resource seen again gets its entry anew.
  EXPECT_EQ(Format("nbx_qdb_dashboard", "i-3", {{"instanceId", "i-3"}}),
            (Labels{{"instanceId", "i-3"}}));
  // i-1 and i-2 survived the pruning, and formatting i-3 added an entry again although no store
  // holds it.
  EXPECT_EQ(stores_.gCacheSeriesEnrichment.Size(), 3u);
}

TEST_F(FormatTest, HostLabelsAndMonitorGroups) {
  stores_.gCacheHostInfo.Store(
      "host-1", cache::HostInfoItem{.InstanceID = "host-1",
                                    .Region = "rg-1",
                                    .IPGroup = "10.0.0.1",
                                    .HostName = "web",
                                    .ObvGroupInfo = {{"__obv_group_names__", "g1,g2"}}});
  stores_.gCacheHostInfo.Store(
      "i-2",
      cache::HostInfoItem{.InstanceID = "i-2", .HostName = "db", .ObvGroupInfo = {{"x", "y"}}});
  stores_.gCacheHostInfo.Store("", cache::HostInfoItem{.HostName = "nameless"});
  // The region of the host item replaces the regionId the point came with: "old" becomes "rg-1".
  EXPECT_EQ(Format("nbx_vmk_dashboard", "host-1", {{"regionId", "old"}}),
            (Labels{{"ipgroup", "10.0.0.1"},
                    {"hostname", "web"},
                    {"regionId", "rg-1"},
                    {"__obv_group_names__", "g1,g2"}}));
  // Group labels only for "host-" instances; the lookup runs even without an id.
  EXPECT_EQ(Format("nbx_vmk_dashboard", "i-2", {})["hostname"], "db");
  EXPECT_FALSE(Format("nbx_vmk_dashboard", "i-2", {}).contains("x"));
  // Unlike the resource group lookup, which an empty id skips, the host lookup finds the item
  // stored under the empty key.
  EXPECT_EQ(Format("nbx_vmk_dashboard", "", {})["hostname"], "nameless");
  EXPECT_FALSE(Format("nbx_qdb_dashboard", "host-1", {}).contains("hostname"));
}

TEST_F(FormatTest, TagsPrefixSkipsAndLimit) {
  cache::TagInfoItem tags{.InstanceID = "i-1"};
  // The order counts, since the limit is applied from the front. "nbx:owner" and "kxq.sys" yield
  // no label; the checks below look for them under the names they would have had, such as
  // "tag_nbx_owner".
  tags.Tags = {
      {"env", "prod"}, {"nbx:owner", "x"}, {"kxq.sys", "y"}, {"app.name", "shop"}, {"9to5", "z"}};
  for (int i = 0; i < 150; ++i) tags.Tags.push_back({"k" + std::to_string(i), "v"});
  stores_.gCacheTagInfo.Store("i-1", tags);

  Labels got = Format("nbx_vmk_dashboard", "i-1", {});
  EXPECT_EQ(got["tag_env"], "prod");
  EXPECT_EQ(got["tag_app_name"], "shop");
  EXPECT_EQ(got["tag_f_9to5"], "z");
  EXPECT_FALSE(got.contains("tag_nbx_owner"));
  EXPECT_FALSE(got.contains("tag_kxq_sys"));
  // Skipped entries count toward the 100: 5 named entries, then k0..k94.
  EXPECT_TRUE(got.contains("tag_k94"));
  EXPECT_FALSE(got.contains("tag_k95"));

  // Only namespaces of the resource-type table carry tags (empty type names included).
  EXPECT_TRUE(Format("nbx_rocketmq", "i-1", {}).contains("tag_env"));
  EXPECT_FALSE(Format("nbx_networkmonitor", "i-1", {}).contains("tag_env"));

  // The same resource was already formatted in this namespace with the prefix on, and its tag item
  // has not changed since. The new setting must still win over whatever was cached then.
  conf_.serverconf.no_tag_prefix = true;
  EXPECT_EQ(Format("nbx_vmk_dashboard", "i-1", {})["env"], "prod");
}

TEST_F(FormatTest, DataTagsOverrideEarlierSources) {
  // Entries with an empty key or an empty value are left out, and "instanceId" replaces the label
  // the point itself carries.
  conf_.datatag = {{"cluster", "east"}, {"", "x"}, {"blank", ""}, {"instanceId", "dt"}};
  EXPECT_EQ(Format("custom_ns", "", {{"instanceId", "i-1"}}),
            (Labels{{"cluster", "east"}, {"instanceId", "dt"}}));
}

TEST_F(FormatTest, DescriptionNameLabelsAndRegion) {
  struct Case {
    std::string ns;
    std::string name_label;  // empty: none
    // Whether the description's region overwrites the point's regionId.
    bool region;
  };
  const Case cases[] = {
      {"nbx_memora", "desc", true},        {"nbx_qdb_dashboard", "desc", true},
      {"nbx_lbq_dashboard", "desc", true}, {"nbx_mongodb", "desc", true},
      {"nbx_frostdb", "desc", true},       {"nbx_rocketmq", "rocketmq_name", true},
      {"nbx_vpc_eip", "eip_name", true},   {"nbx_bvs_dashboard", "", true},
      {"nbx_k8s", "ins_name", true},       {"nbx_cobalt", "ins_name", true},
      {"nbx_gnw", "ins_name", false},
  };
  Desc("i-1", "", "my-instance");  // an empty region is still set
  for (const Case& c : cases) {
    Labels got = Format(c.ns, "i-1", {{"regionId", "from-point"}});
    // "absent" keeps a missing label apart from one set to an empty string, which operator[] alone
    // would not. Where the region applies, the stored empty region must have replaced
    // "from-point".
    EXPECT_EQ(got.contains("regionId") ? got["regionId"] : "absent", c.region ? "" : "from-point")
        << c.ns;
    // Checks that the expected name label is the only one of the four. For an empty name_label
    // none of them matches, so none may be present.
    for (const char* label : {"desc", "rocketmq_name", "eip_name", "ins_name"}) {
      EXPECT_EQ(got.contains(label), label == c.name_label) << c.ns << " " << label;
    }
    if (!c.name_label.empty()) {
      EXPECT_EQ(got[c.name_label], "my-instance") << c.ns;
    }
  }
  // Not a described namespace: no description labels.
  EXPECT_FALSE(Format("nbx_vmk_dashboard", "i-1", {}).contains("ins_name"));
}

TEST_F(FormatTest, DescriptionKeysOfSpecialNamespaces) {
  // The stored keys differ from the plain instance id: "edgx_" plus the id, the id plus "_" and
  // the regionId label, or "physicalconn_" plus the id.
  Desc("edgx_e-1", "rg-e", "edge");
  Desc("q-1_rg-2", "rg-2", "queue");
  Desc("q-1", "rg-0", "queue-plain");
  Desc("physicalconn_pc-1", "rg-p", "line");
  Desc("vgw-1", "rg-v", "border");
  // The maps are compared whole, which also shows that the stored region "rg-e" is not copied in
  // this namespace.
  EXPECT_EQ(Format("nbx_edgx", "e-1", {}), (Labels{{"ins_name", "edge"}}));
  EXPECT_EQ(Format("nbx_amqp", "q-1", {{"regionId", "rg-2"}}),
            (Labels{{"regionId", "rg-2"}, {"ins_name", "queue"}}));
  // Without a regionId label the item under the plain id is used, and its region "rg-0" is not
  // added.
  EXPECT_EQ(Format("nbx_amqp", "q-1", {}), (Labels{{"ins_name", "queue-plain"}}));
  EXPECT_EQ(Format("nbx_physical_connection", "pc-1", {})["ins_name"], "line");
  EXPECT_EQ(Format("nbx_physical_connection", "vgw-1", {})["ins_name"], "border");
}

TEST_F(FormatTest, DescriptionExtras) {
  Desc("pc-1", "rg", "cluster", {{"pi-2:role", "Writer"}, {"other", "x"}});
  // The role is looked up in the cluster's extras under the node's id: instanceId "pi-2" gives the
  // key "pi-2:role".
  Labels frost = Format("nbx_frostdb", "pc-1", {{"clusterId", "pc-1"}, {"instanceId", "pi-2"}});
  EXPECT_EQ(frost["role"], "Writer");
  EXPECT_FALSE(frost.contains("other"));  // frostdb copies only the role
  // instanceId replaces nodeId as the source of the role key.
  EXPECT_FALSE(Format("nbx_frostdb", "pc-1",
                      {{"clusterId", "pc-1"}, {"nodeId", "pi-2"}, {"instanceId", "pc-1"}})
                   .contains("role"));
  // Without a clusterId label no role is added, though instanceId would give the same key as in
  // the first case.
  EXPECT_FALSE(Format("nbx_frostdb", "pc-1", {{"instanceId", "pi-2"}}).contains("role"));

  Desc("rm-1", "rg", "db", {{"ip.addr", "10.0.0.1"}});
  EXPECT_EQ(Format("nbx_qdb_dashboard", "rm-1", {})["ip_addr"], "10.0.0.1");
  Desc("pc-7", "rg", "db", {{"ip.addr", "10.0.0.1"}});
  // Only the id differs in kind from the case above: the extras of "rm-1" become labels, those of
  // "pc-7" do not.
  EXPECT_FALSE(Format("nbx_qdb_dashboard", "pc-7", {}).contains("ip_addr"));
  Desc("k-1", "rg", "k", {{"9node", "n1"}});
  EXPECT_EQ(Format("nbx_k8s", "k-1", {})["f_9node"], "n1");
}

TEST_F(FormatTest, GnwAndListenerLookups) {
  Desc("tr-1", "rg-t", "router");
  Desc("att-1", "rg-a", "attachment");
  Desc("vgw-9", "", "border");
  // The point has no instance id, so each description is found through the id in one of its
  // labels.
  Labels gnw =
      Format("nbx_gnw", "",
             {{"trInstanceId", "tr-1"}, {"attachmentId", "att-1"}, {"vgwInstanceId", "vgw-9"}});
  EXPECT_EQ(gnw["tr_name"], "router");
  EXPECT_EQ(gnw["tr_region"], "rg-t");
  EXPECT_EQ(gnw["attachment_name"], "attachment");
  EXPECT_EQ(gnw["vgw_name"], "border");
  EXPECT_FALSE(gnw.contains("vgw_region"));  // empty region: not set
  EXPECT_FALSE(gnw.contains("attachment_region"));

  // A listener's key joins the instance id, protocol and port with underscores. If the port label
  // is missing, as in the last check, no listener name is set.
  Desc("lb-1_tcp_80", "", "web-listener");
  EXPECT_EQ(
      Format("nbx_lbq_dashboard", "lb-1", {{"protocol", "tcp"}, {"port", "80"}})["listen_name"],
      "web-listener");
  EXPECT_FALSE(Format("nbx_lbq_dashboard", "lb-1", {{"protocol", "tcp"}}).contains("listen_name"));
}

TEST_F(FormatTest, BucketsDropTheirRegionLabel) {
  Desc("bvs_bucket_logs", "rg-b", "");
  // The point's "region" label is removed, and the region of the description appears as regionId
  // instead.
  EXPECT_EQ(
      Format("nbx_bvs_dashboard", "bvs_bucket_logs", {{"region", "x"}, {"BucketName", "logs"}}),
      (Labels{{"BucketName", "logs"}, {"regionId", "rg-b"}}));
}

TEST_F(FormatTest, ProbeAndDetectionTasks) {
  stores_.gCacheNetworkmonitorTaskinfo.Store(
      "t-1",
      cache::NetworkmonitorTaskItem{.InstanceID = "t-1", .Address = "a.com", .TaskName = "ping"});
  EXPECT_EQ(Format("nbx_networkmonitor", "t-1", {}),
            (Labels{{"taskaddr", "a.com"}, {"taskname", "ping"}}));

  stores_.gCacheDetctInfo.Store("d-1", cache::DetectInfoItem{.InstanceID = "d-1",
                                                             .TaskType = "HTTP",
                                                             .TaskName = "home",
                                                             .TaskTarget = "https://a",
                                                             .GroupId = "7",
                                                             .GroupName = "web"});
  stores_.gCacheHostInfo.Store(
      "d-1", cache::HostInfoItem{.InstanceID = "d-1", .Region = "rg-d", .HostName = "probe"});
  // Task labels and host labels are combined here. "d-1" is both the instance id and the taskId
  // label, so this case does not tell which of the two keys the lookups.
  EXPECT_EQ(Format("nbx_obv_detect", "d-1", {{"taskId", "d-1"}}),
            (Labels{{"taskId", "d-1"},
                    {"TaskName", "home"},
                    {"TaskType", "HTTP"},
                    {"TaskTarget", "https://a"},
                    {"GroupId", "7"},
                    {"GroupName", "web"},
                    {"hostname", "probe"},
                    {"regionId", "rg-d"}}));
}

TEST_F(FormatTest, EdgeDeliveryTimeShiftOfListedAccounts) {
  // The shared profile is const, so the list is set on a copy, which then replaces the fixture's
  // pointer.
  auto profile = std::make_shared<config::DeploymentProfile>(*profile_);
  profile->lists["time_shift_accounts"] = {"1234"};
  profile_ = profile;
  conf_.credential.user_id = "5678";
  MetricPoint mp;
  Format("nbx_cdn", "", {}, 1700000000, &mp);
  EXPECT_EQ(mp.Time, 1700000000);

  conf_.credential.user_id = "1234";
  Format("nbx_cdn", "", {}, 1700000000, &mp);
  // The shift is 270 seconds and needs both a listed account and this namespace; the checks before
  // and after each lack one of the two.
  EXPECT_EQ(mp.Time, 1700000270);
  Format("nbx_vmk_dashboard", "", {}, 1700000000, &mp);
  EXPECT_EQ(mp.Time, 1700000000);

  // The boundary itself is not shifted, one second later is. Times in milliseconds are recognized
  // by their size and shifted by 270000: 1656475200001 becomes 1656475470001.
  EXPECT_EQ(ShiftedTime(1656475200, true), 1656475200);
  EXPECT_EQ(ShiftedTime(1656475201, true), 1656475471);
  EXPECT_EQ(ShiftedTime(1656475200001, true), 1656475470001);
}

}  // namespace
}  // namespace obv::obvmetrics
