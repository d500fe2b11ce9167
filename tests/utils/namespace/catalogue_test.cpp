// The namespace catalogue: the lookup (exact rows, prefix rows, the default row) and the
// consistency of the rows with what the code that reads them expects.
#include "utils/namespace/catalogue.h"

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>
#include <string>

namespace obv::nmsp {
namespace {

// True for the walks whose rows describe no call of their own. DescribeCallsAreComplete expects
// page size -1, no API name and no answer record from them.
bool GroupsOthers(Walk w) {
  return w == Walk::kIpv6Bandwidth || w == Walk::kClickhouse || w == Walk::kLbq;
}

// from_chars stops at the first character that does not fit, so the end pointer is checked too:
// "60" passes and "60s" does not. Empty text and overflow are reported through ec, and zero and
// negative numbers fail the last test.
bool PositiveInteger(std::string_view text) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size() && v > 0;
}

TEST(CatalogueLookupTest, ExactRowsThenTheLongestPrefix) {
  struct Case {
    std::string_view ns;
    std::string_view row;  // empty: no row
  };
  // "nbx_logMonitor_v2" lacks the final underscore of the longer prefix and so falls to
  // "nbx_logMonitor_", while "nbx_logMonitor" matches neither. Exact rows do not cover longer
  // names, as "nbx_vmk_dashboard_x" shows, and upper case does not match.
  const Case cases[] = {
      {"nbx_vmk_dashboard", "nbx_vmk_dashboard"},
      {"waf", "waf"},
      {"nbx_waf", "nbx_waf"},
      {"nbx_networkmonitor", "nbx_networkmonitor"},
      {"nbx_networkmonitor_browser", "nbx_networkmonitor_browser"},
      {"nbx_logMonitor_v2_app", "nbx_logMonitor_v2_"},
      {"nbx_logMonitor_v2_", "nbx_logMonitor_v2_"},
      {"nbx_logMonitor_app", "nbx_logMonitor_"},
      {"nbx_logMonitor_v2", "nbx_logMonitor_"},
      {"nbx_logMonitor", ""},
      {"nbx_vmk_dashboard_x", ""},
      {"nbx_vmk", ""},
      {"NBX_VMK_DASHBOARD", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Namespace* row = FindNamespace(c.ns);
    EXPECT_EQ(row ? row->name : std::string_view(), c.row) << c.ns;
    // Compares addresses, not contents: FactsOf must return the very row that FindNamespace finds,
    // or the one shared default row when there is none.
    EXPECT_EQ(&FactsOf(c.ns), row ? row : &FactsOf("")) << c.ns;
  }
}

TEST(CatalogueLookupTest, TheDefaultRowIsAPlainNamespace) {
  // What every module does for a namespace it has no rule for.
  const Namespace& facts = FactsOf("custom_metrics");
  EXPECT_EQ(facts.descNameLabel, "ins_name");
  EXPECT_EQ(facts.descRule, DescRule::kPlain);
  EXPECT_TRUE(facts.regionFromDesc);
  EXPECT_FALSE(facts.hosts || facts.dropRegion || facts.timeShift || facts.tagged ||
               facts.systemTags || facts.noStatistics || facts.anyPeriod || facts.Described());
  EXPECT_EQ(facts.tasks, Tasks::kNone);
  EXPECT_EQ(facts.parse, ParseForm::kGeneric);
  EXPECT_EQ(facts.parseRule, ParseRule::kNone);
  EXPECT_TRUE(facts.resourceType.empty() && facts.tagIdPrefix.empty());
  EXPECT_TRUE(facts.resourceGroups.empty());
  // DescribeOf can be called for a namespace that is not described; it then yields the default
  // page walk.
  EXPECT_EQ(DescribeOf("custom_metrics").walk, Walk::kPage);
  EXPECT_FALSE(DescribeOf("custom_metrics").https);
}

TEST(CatalogueRowsTest, NamesAreUniqueAndPrefixRowsComeLast) {
  std::set<std::string_view> names;
  // Set at the first prefix row; an exact row after that point breaks the order.
  bool prefixSeen = false;
  for (const auto& row : AllNamespaces()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(row.name).second) << "twice";
    if (row.match == Match::kPrefix) {
      prefixSeen = true;
      // A prefix row names no refresher and no labels: those go by exact names.
      EXPECT_FALSE(row.Described() || row.tagged || row.hosts || row.tasks != Tasks::kNone);
    } else {
      EXPECT_FALSE(prefixSeen) << "exact row after a prefix row";
    }
  }
  // A prefix that extends another must come first, and no exact row may hide a prefix family.
  const auto rows = AllNamespaces();
  // Looks at each pair in which row j begins with the prefix of row i. Such a row must be a longer
  // prefix placed earlier, as "nbx_logMonitor_v2_" has to precede "nbx_logMonitor_". An exact row
  // named "nbx_logMonitor_x" would fail here.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].match != Match::kPrefix) continue;
    for (size_t j = 0; j < rows.size(); ++j) {
      // A name starts with itself, so the row is not compared with itself.
      if (i == j || !rows[j].name.starts_with(rows[i].name)) continue;
      EXPECT_TRUE(rows[j].match == Match::kPrefix && j < i)
          << rows[j].name << " under the prefix " << rows[i].name;
    }
  }
}

TEST(CatalogueRowsTest, DescribeCallsAreComplete) {
  for (const auto& row : AllNamespaces()) {
    // This check comes first because describe is dereferenced just below.
    if (!row.Described()) continue;
    SCOPED_TRACE(std::string(row.name));
    const Describe& d = *row.describe;
    if (!d.describedAs.empty()) {
      // An alias stands for a namespace that is described by itself.
      const Namespace* target = FindNamespace(d.describedAs);
      ASSERT_NE(target, nullptr);
      // The target may not be an alias itself, so one lookup is enough to reach the real
      // description.
      EXPECT_TRUE(target->Described() && target->describe->describedAs.empty());
      EXPECT_FALSE(target->describe->answer.record.empty());
      continue;
    }
    // The rows come in three shapes: walks that group other namespaces, the bucket walk, which has
    // a page size but no answer record, and ordinary calls, which need a full name, version and
    // answer.
    if (GroupsOthers(d.walk)) {
      EXPECT_EQ(d.call.pageSize, -1);
      EXPECT_TRUE(d.call.apiName.empty() && d.call.apiVersion.empty());
      EXPECT_TRUE(d.answer.record.empty());
    } else if (d.walk == Walk::kBuckets) {
      EXPECT_GT(d.call.pageSize, 0);
      EXPECT_TRUE(d.answer.record.empty());
    } else {
      // Zero is allowed here, and nbx_kafka uses it in the table of page sizes below.
      EXPECT_GE(d.call.pageSize, 0);
      EXPECT_FALSE(d.call.apiName.empty());
      EXPECT_FALSE(d.call.apiVersion.empty());
      EXPECT_FALSE(d.answer.record.empty());
      EXPECT_FALSE(d.answer.writer.empty());
      EXPECT_FALSE(d.answer.list.empty());
    }
    // Page forms only on page walks, token forms only on token walks, which read a token.
    const bool pageForm = !d.page.method.empty() || !d.page.path.empty() ||
                          !d.page.pageKey.empty() || !d.page.sizeKey.empty() || d.page.sendZero ||
                          !d.page.fixed.empty();
    // The rule runs one way: a page form requires a page walk, but a page walk may leave its form
    // at the defaults.
    if (pageForm) {
      EXPECT_EQ(d.walk, Walk::kPage);
    }
    if (d.walk == Walk::kToken) {
      EXPECT_FALSE(d.token.method.empty());
      // A token walk goes on from the token in each answer, so the row must say where to read it.
      EXPECT_FALSE(d.answer.nextToken.empty());
      EXPECT_TRUE(d.answer.returnsToken);
      EXPECT_GT(d.call.pageSize, 0);
    } else {
      // Elsewhere the token settings must be untouched, so that a row does not carry settings its
      // walk has no use for.
      EXPECT_TRUE(d.token.method.empty() && !d.token.regionId && d.token.fixed.empty());
      EXPECT_FALSE(d.answer.returnsToken);
    }
    if (d.answer.keyForm == KeyForm::Prefix) {
      EXPECT_FALSE(d.answer.keyPrefix.empty());
    }
    if (d.answer.nodeRoles) {
      // Node roles are read from the nodes of a record, so the row has to name the nodes as well.
      EXPECT_FALSE(d.answer.nodes.empty());
    }
    // The regions: a list call, a built-in table with its host word, or none.
    switch (d.regions) {
      case RegionSource::kList:
        EXPECT_FALSE(d.regionList.call.apiName.empty());
        EXPECT_FALSE(d.regionList.call.apiVersion.empty());
        // Listing the regions is a call of its own and needs its own endpoint besides its name and
        // version.
        EXPECT_NE(d.regionList.call.endpoint.kind, EndpointKind::None);
        EXPECT_TRUE(d.builtinHost.empty());
        break;
      case RegionSource::kBuiltin:
        EXPECT_FALSE(d.builtinHost.empty());
        // Skipping regions during a walk is allowed only when the regions come from a list call;
        // the other two sources must leave it at kNone.
        EXPECT_EQ(d.walkSkip, WalkSkip::kNone);
        break;
      case RegionSource::kNone:
        EXPECT_TRUE(d.builtinHost.empty());
        EXPECT_EQ(d.walkSkip, WalkSkip::kNone);
        break;
    }
    // An endpoint of a given kind needs its service word; kind None is exempt.
    if (d.call.endpoint.kind != EndpointKind::None) {
      EXPECT_FALSE(d.call.endpoint.service.empty());
    }
  }
}

TEST(CatalogueRowsTest, PageSizesOfTheDescribeCalls) {
  // Every described namespace with the page size its walks ask for.
  const std::map<std::string_view, int64_t> want = {
      {"nbx_k8s", 100},
      {"nbx_kafka", 0},
      {"nbx_frostdb", 50},
      {"nbx_bandwidth_package", 50},
      {"nbx_mongodb", 50},
      {"nbx_nat_gateway", 50},
      {"nbx_qdb_dashboard", 100},
      {"nbx_memora", 50},
      {"nbx_lbq_dashboard", -1},
      {"nbx_lbq_dashboard_instance", 100},
      {"nbx_lbq_dashboard_listener", 100},
      {"nbx_vpc_eip", 100},
      {"nbx_rocketmq", 200},
      {"nbx_elasticsearch", 100},
      {"nbx_amqp", 100},
      {"nbx_bvs_dashboard", 200},
      {"nbx_physical_connection", 50},
      {"nbx_vgw", 50},
      {"nbx_gnw", 50},
      {"nbx_gnw_tr", 50},
      {"nbx_gnw_vpc_attach", 50},
      {"nbx_gnw_vgw_attach", 50},
      {"nbx_gnw_peer_attach", 50},
      {"nbx_alb", 100},
      {"nbx_tarvel", 100},
      {"nbx_edgx", 100},
      {"nbx_shardq", 100},
      {"nbx_nlb", 100},
      {"nbx_cobalt", 1},
      {"nbx_ipv6_bandwidth", -1},
      {"nbx_ipv6_gateway_fake", 50},
      {"nbx_ipv6_address_fake", 50},
      {"nbx_clickhouse", -1},
      {"nbx_clickhouse_community_compatible", 100},
      {"nbx_clickhouse_enterprise_edition", 100},
      {"nbx_emr", 100},
      {"nbx_nas", 100},
      {"nbx_vpn", 50},
  };
  std::map<std::string_view, int64_t> got;
  for (const auto& row : AllNamespaces()) {
    // Aliases are included here, unlike in the completeness test, so they need an entry in the
    // table too.
    if (row.Described()) got[row.name] = row.describe->call.pageSize;
  }
  // Comparing whole maps catches a missing row and an extra one as well as a wrong size. Whoever
  // adds a described namespace has to add its page size above.
  EXPECT_EQ(got, want);
}

TEST(CatalogueRowsTest, NamedNamespacesHaveTheRowsTheirWalksNeed) {
  // The sub-namespaces the multi-call walks request by name are described with an answer.
  for (std::string_view ns :
       {kPhysicalConnection, kBorderRouter, kGnw, kGnwTransitRouter, kGnwVpcAttach, kGnwVgwAttach,
        kGnwPeerAttach, kIpv6Gateway, kIpv6Address, kClickhouseCommunity, kClickhouseEnterprise,
        kLbqInstance, kLbqListener, kMemora}) {
    const Namespace* row = FindNamespace(ns);
    ASSERT_NE(row, nullptr) << ns;
    ASSERT_TRUE(row->Described()) << ns;
    EXPECT_FALSE(row->describe->answer.record.empty()) << ns;
  }
  // The border routers are walked over the connections' region list.
  EXPECT_EQ(DescribeOf(kPhysicalConnection).regions, RegionSource::kList);
  EXPECT_EQ(DescribeOf(kObjectStorage).walk, Walk::kBuckets);
  EXPECT_TRUE(FactsOf(kCompute).hosts);
  // The bare prefix matches its own row. The two families are parsed differently, kLogMonitorV2
  // against kDropped, so a v2 name that fell to the shorter prefix would be dropped.
  EXPECT_EQ(FactsOf(kLogMonitorV2Prefix).parse, ParseForm::kLogMonitorV2);
  EXPECT_EQ(FactsOf(kLogMonitorPrefix).parse, ParseForm::kDropped);
}

TEST(CatalogueRowsTest, TagAndPullFactsAreConsistent) {
  for (const auto& row : AllNamespaces()) {
    SCOPED_TRACE(std::string(row.name));
    // The tag listing runs on the resource type; its special forms need one.
    if (!row.resourceType.empty()) {
      // The rule is one-way: a resource type implies a tagged row, but a tagged row may do without
      // one.
      EXPECT_TRUE(row.tagged);
    }
    if (row.systemTags || !row.tagIdPrefix.empty()) {
      EXPECT_FALSE(row.resourceType.empty());
    }
    if (!row.resourceGroups.empty()) {
      // This is the resource type inside resourceGroups, a separate field from the row's own.
      EXPECT_FALSE(row.resourceGroups.resourceType.empty());
    }
    for (const auto& v : row.fixedPeriods) {
      // Periods are stored as text, so a typing mistake would not be caught by the compiler.
      EXPECT_TRUE(PositiveInteger(v.value)) << v.metric;
    }
    for (const auto& v : row.fixedStatistics) {
      EXPECT_FALSE(v.value.empty()) << v.metric;
    }
    for (auto m : row.skippedMetrics) {
      // A metric that is skipped must not have a fixed period as well, since the two settings
      // contradict each other.
      EXPECT_FALSE(row.FixedPeriod(m).has_value()) << m;
    }
    // The site-monitoring parse reads the task labels its refresher stores.
    if (row.parse == ParseForm::kNetworkMonitor) {
      EXPECT_EQ(row.tasks, Tasks::kProbe);
    }
  }
}

}  // namespace
}  // namespace obv::nmsp
