// The labels cached items add to a series are prepared once per resource and namespace (one
// sorted run in wire form, kept in the enrichment cache). They must give the same series as
// setting each label one by one, which is how the labels were always defined: the reference
// below.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "metrics/cache/item_stores.h"
#include "metrics/obvmetrics/format_data.h"
#include "metrics/obvmetrics/name_regulation.h"
#include "support/test_app.h"
#include "utils/config/obv_conf.h"
#include "utils/metrics_writer/write_request.h"

namespace obv::obvmetrics {
namespace {

using metrics_writer::Label;
using metrics_writer::LabelSet;
using metrics_writer::WriteRequestEncoder;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every point and plan below uses this one namespace, so within a case only the tag naming changes
// from plan to plan.
constexpr std::string_view kNs = "nbx_qdb_dashboard";  // tags, description and its extras

// One resource as its label sources describe it: own goes on the point, tags, description and
// group into the three item stores, datatags into the config. Fields left out stay empty, and an
// empty region, desc or group value still takes part, as Reference sets those without a check.
struct Case {
  std::string name;
  Pairs own;  // the point's labels
  std::vector<cache::TagItem> tags;
  // These pass through a std::map before Reference reads them, so they apply in key order and not
  // as written: "x-y" sorts before "x.y", so where both regulate to one name the "1" of "x.y" is
  // set last.
  Pairs extras;
  std::string region, desc;
  std::string group_id, group_name;
  Pairs datatags;
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {.name = "plain",
       .own = {{"instanceId", "i-1"}, {"userId", "42"}},
       .tags = {{"env", "prod"}, {"team", "pay"}},
       .extras = {{"engine", "8.0"}},
       .region = "rg-1",
       .desc = "orders",
       .group_id = "rg-9",
       .group_name = "shop",
       .datatags = {{"dc", "east"}}},
      {.name = "same names after regulation: the later entry wins",
       .own = {{"instanceId", "i-1"}},
       .tags = {{"a.b", "first"}, {"a-b", "second"}, {"9x", "digit"}, {"", "empty-key"}},
       .extras = {{"x.y", "1"}, {"x-y", "2"}, {"desc", "extra-wins"}}},
      {.name = "empty values override and are not sent",
       .own = {{"instanceId", "i-1"}, {"tag_env", "own"}, {"regionId", "own-region"}},
       .tags = {{"env", ""}, {"team", "t"}},
       .region = "",
       .desc = "d",
       .group_id = "",
       .group_name = "g"},
      {.name = "invalid UTF-8 and odd names are left to the encoder",
       .own = {{"instanceId", "i-1"}, {"bad.name", "v"}},
       .tags = {{"env", "caf\xC3"}, {"\xC3\xA9t\xC3\xA9", "ok"}, {"x", "\xFF\xFE"}},
       .extras = {{"note", "\xED\xA0\x80"}},
       .desc = "ok\xFF",
       .group_name = "\xC3",
       .datatags = {{"bad-key", "v"}, {"dc", "\xFF"}}},
      {.name = "system tags are skipped; the first 100 entries count",
       .own = {{"instanceId", "i-1"}},
       .tags = {{"nbx:owner", "x"}, {"kxq.sys", "y"}, {"env", "prod"}}},
      {.name = "sources override in order",
       .own = {{"instanceId", "i-1"}, {"rmgroup_id", "own"}, {"dc", "own"}},
       .tags = {{"dc", "tag"}},
       .extras = {{"regionId", "extra"}, {"rmgroup_name", "extra"}},
       .region = "rg",
       .group_id = "rg-1",
       .group_name = "grp",
       .datatags = {{"tag_dc", "data"}, {"dc", "a"}, {"dc", "b"}}},
      {.name = "long texts",
       .own = {{"instanceId", "i-1"}},
       .tags = {{std::string(200, 'k'), std::string(300, 'v')}, {"k", std::string(47, 'w')}},
       .extras = {{"e", std::string(130, 'e')}},
       .desc = std::string(1000, 'd')},
  };
  Case many{.name = "more than 100 tags", .own = {{"instanceId", "i-1"}}};
  // The first 100 entries are k0 to k99, all different. The repeats of k0 to k29 start at entry
  // 120, past the limit, so neither they nor k100 to k119 may show up.
  for (int i = 0; i < 150; ++i) many.tags.push_back({"k" + std::to_string(i % 120), "v"});
  cases.push_back(many);
  return cases;
}

// The labels set one by one, as formatting defines them.
LabelSet Reference(const Case& c, bool tag_prefix, std::vector<std::string>& names,
                   const std::map<std::string, std::string>& extras) {
  LabelSet labels;
  // An empty value on the point is skipped here, while the stores' sources below set theirs even
  // when empty and so override what came before.
  for (const auto& [k, v] : c.own) {
    if (!v.empty()) labels.Set(k, v);
  }
  // The limit counts entries as stored, before system tags are left out, so a skipped "nbx:" tag
  // still uses up one of the 100 places.
  const size_t n = std::min<size_t>(c.tags.size(), 100);
  // Room for the largest possible number of names keeps push_back from moving strings that labels
  // may still refer to. The caller owns names for the same reason and must keep it as long as the
  // result.
  names.reserve(names.size() + n + extras.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& t = c.tags[i];
    if (t.TKey.starts_with("nbx:") || t.TKey.starts_with("kxq.")) continue;
    names.push_back((tag_prefix ? "tag_" : "") + NameRegulationForPrometheus(t.TKey));
    labels.Set(names.back(), t.TVal);
  }
  LabelSet datatags;  // later entries of one key win
  for (const auto& [k, v] : c.datatags) {
    // Unlike tags, an entry with an empty key or value is dropped and cannot blank out an earlier
    // label.
    if (!k.empty() && !v.empty()) datatags.Set(k, v);
  }
  // Applied after the tags: with {"dc","a"} and {"dc","b"} the set holds "b", which replaces both
  // the point's own dc and an unprefixed tag dc.
  for (const Label& l : datatags) labels.Set(l.name, l.value);
  labels.Set("regionId", c.region);
  labels.Set("desc", c.desc);
  // Extras come after region and desc, so an extra named "desc" replaces the description.
  for (const auto& [k, v] : extras) {
    names.push_back(NameRegulationForPrometheus(k));
    labels.Set(names.back(), v);
  }
  // The group is set last and beats every other source: an extra rmgroup_name of "extra" ends up
  // as "grp".
  labels.Set("rmgroup_id", c.group_id);
  labels.Set("rmgroup_name", c.group_name);
  return labels;
}

// Keeps the set's own iteration order, so comparing two results also compares the order of their
// labels.
Pairs PairsOf(const LabelSet& labels) {
  Pairs out;
  for (const Label& l : labels) out.emplace_back(l.name, l.value);
  return out;
}

// A new encoder for each call keeps the two encodings apart, and the bytes are copied out before
// it is destroyed.
std::string Encoded(const MetricPoint& p) {
  WriteRequestEncoder enc;
  enc.Add(p);
  return std::string(enc.raw());
}

TEST(PreparedLabels, SameSeriesAsSettingEachLabel) {
  testing::TestApp t;
  for (const Case& c : Cases()) {
    // Config and stores are new for each case. All cases share the id "i-1", so labels prepared
    // for one case would otherwise be found by the next.
    config::ObvConf conf;
    cache::ItemStores stores;
    // Drops whatever entries the config starts with, leaving only those of the case.
    conf.datatag.clear();
    for (const auto& [k, v] : c.datatags) conf.datatag.push_back({k, v});
    const std::string id = "i-1";
    stores.gCacheTagInfo.Store(id, cache::TagInfoItem{.InstanceID = id, .Tags = c.tags});
    stores.gCacheDescInfo.Store(id,
                                cache::DescInfoItem{.InstanceID = id,
                                                    .RegionID = c.region,
                                                    .Desc = c.desc,
                                                    .Extra = {c.extras.begin(), c.extras.end()}});
    stores.gCacheRMInfo.Store(id, cache::RMResourceItem{.ResourceGroupName = c.group_name,
                                                        .ResourceGroupID = c.group_id,
                                                        .InstanceID = id});
    ObvMetric p;
    p.Namespace = kNs;
    p.MetricName = "Nimbex_qdb_cpu";
    p.InstanceID = id;
    p.MetricValue.Timestamp = 1700000000;
    p.MetricValue.MetricValue = 1.5;
    for (const auto& [k, v] : c.own) p.MetricValue.Label.Set(k, v);

    // Both namings of tags, each twice: built on first use, then read from the cache.
    for (bool prefix : {true, true, false, false, true}) {
      SCOPED_TRACE(c.name + (prefix ? " (tag_ prefix)" : " (no prefix)"));
      conf.serverconf.no_tag_prefix = !prefix;
      // Declared before the formatted point, so it outlives the point that was built with it.
      metrics_writer::SeriesStorage storage;
      const SeriesPlan plan = MakeSeriesPlan(conf, &t.profile(), kNs);
      const MetricPoint got = FormatData(p, plan, stores, storage);

      std::vector<std::string> names;
      const std::map<std::string, std::string> extras(c.extras.begin(), c.extras.end());
      MetricPoint want;
      // Metric, time and value are taken from the result itself, so only the labels can make the
      // two points differ.
      want.Metric = got.Metric;
      want.Time = got.Time;
      want.Value = got.Value;
      want.TagsMap = Reference(c, prefix, names, extras);
      EXPECT_EQ(PairsOf(got.Labels()), PairsOf(want.TagsMap));
      // The pairs show which label is off; the bytes also cover the prepared wire form, including
      // how invalid UTF-8 is written.
      EXPECT_EQ(Encoded(got), Encoded(want));
    }
  }
}

}  // namespace
}  // namespace obv::obvmetrics
