/*
 * Collects the tags of one product's resources region by region and writes them to the tag store.
 * FetchTagInfo starts the work through the refresh protocol; fetchTagInfoWrapper gets a client,
 * loads the region list and runs one fetchTagInfoInner task for each region it does not skip. A
 * task follows the next tokens from page to page, gathers the tags in a table of its own and
 * writes that table after the last page. For namespaces with system tags the same answers also
 * feed the resource store, so the group table has to be loaded before the tasks start.
 */
#include "metrics/taginfo/tag_info.h"

#include <unordered_set>

#include "metrics/cache/info_cache.h"
#include "utils/config/deployment_profile.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"
#include "utils/tools/unix_time.h"

namespace obv::taginfo {
namespace {

constexpr const char* kVersion = "2018-08-28";

sdk::CommonRequest NewRequest(const std::string& domain, const char* action) {
  sdk::CommonRequest req;
  req.Method = "POST";
  req.Scheme = "http";
  req.Domain = domain;
  req.Version = kVersion;
  req.ApiName = action;
  return req;
}

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty, or the loop would never end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string GoList(const std::vector<std::string>& v) { return tools::FormatList(v); }

}  // namespace

Result<tools::ListAnswer<TagResource>> DecodeTagResources(std::string_view body) {
  return tools::DecodeListAnswer<TagResource>(
      body, {tools::PagedField::kRequestId, tools::PagedField::kNextToken}, {"TagResources"},
      "TagResources", [](tools::JsonFields& f, TagResource& res) -> Status {
        f.Str("ResourceARN", res.ResourceARN);
        for (const auto* t : f.Array({"Tags"})) {
          TagResourceItem tag;
          tools::JsonFields tf(*t, "Tags");
          tf.Str("Category", tag.Category).Str("Key", tag.Key).Str("Value", tag.Value);
          // tf is a reader of its own, separate from f, so its error has to be returned here or a
          // malformed tag would go unnoticed.
          if (tf.Err()) return tf.Err();
          res.Tags.push_back(std::move(tag));
        }
        return std::nullopt;
      });
}

Result<tools::ListAnswer<TagRegion>> DecodeTagRegions(std::string_view body) {
  return tools::DecodeListAnswer<TagRegion>(
      body, {tools::PagedField::kRequestId}, {"Regions", "Region"}, "Region",
      [](tools::JsonFields& f, TagRegion& r) -> Status {
        f.Str("RegionId", r.id).Str("RegionEndpoint", r.endpoint).Str("LocalName", r.localName);
        return std::nullopt;
      });
}

bool IsSystemTagNamespace(std::string_view ns) { return nmsp::FactsOf(ns).systemTags; }

// Keeps what follows the last slash and puts the namespace's prefix before it: with an empty
// prefix, "a:b:instance/i-1" becomes "i-1". An ARN without a slash is used whole. The result is
// the key in both the tag store and the resource store.
std::string TagResourceId(std::string_view arn, std::string_view ns) {
  const size_t slash = arn.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? arn : arn.substr(slash + 1);
  return std::string(nmsp::FactsOf(ns).tagIdPrefix) + std::string(last);
}

// Builds the text for FetchTagInfo's log line. Doubled braces print as one, so two metric groups
// appear as [{...} {...}] and a product without any shows [].
std::string FormatProduct(const config::ObvProduct& p) {
  std::string groups;
  for (const auto& d : p.metric_info) {
    std::string extras;
    for (const auto& x : d.mx_extra) {
      if (!extras.empty()) extras += ' ';
      extras +=
          fmt::format("{{{} {} {} {}}}", x.m, GoList(x.groupby), GoList(x.val_field), GoList(x.kv));
    }
    if (!groups.empty()) groups += ' ';
    groups += fmt::format("{{{} {} {} {} [{}] {}}}", GoList(d.metric_list), d.dimension,
                          GoList(d.statistics), d.period, extras, GoList(d.FmtStatistics));
  }
  return fmt::format("{{{} {} [{}] {} {}}}", p.namespace_, p.resource_type, groups,
                     GoList(p.tagfilter), p.period);
}

// Makes a single call without a retry. On failure the map is empty and the status is set, so
// callers must test the status first. If a region id occurs twice, the later endpoint wins.
std::pair<std::map<std::string, std::string>, Status> fetchTagRegionInfo(sdk::Client& client,
                                                                         const Runtime& rt) {
  sdk::CommonRequest req = NewRequest(client.CentralEndpoint("tag"), "DescribeRegions");
  auto r = client.ProcessCommonRequest(req);
  if (!r) {
    rt.log().Error("fetchTagRegionInfo fail req:{} resp:{} err:{}", tools::OneLine(req.String()),
                   tools::OneLine(r.error().Response().String()),
                   tools::OneLine(r.error().Error()));
    return {{}, Error(r.error().Error())};
  }
  const auto& body = r->GetHttpContentString();
  auto resp = DecodeTagRegions(body);
  if (!resp) {
    rt.log().Error("fetchTagRegionInfo unmarshal err:{},resp:{}",
                   tools::OneLine(resp.error().text()), tools::OneLine(body));
    return {{}, resp.error()};
  }
  rt.log().Info("fetchTagRegionInfo desc tagregion requestId:{}", resp->RequestId);
  std::map<std::string, std::string> regions;
  for (auto& region : resp->entries) {
    regions.insert_or_assign(std::move(region.id), std::move(region.endpoint));
  }
  return {std::move(regions), std::nullopt};
}

Status fetchTagInfoInner(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                         cache::InfoStore<cache::RMResourceItem>& rms, const std::string& region,
                         const std::string& endpoint,
                         const resourcemanagerinfo::RMGroupTable& groups, sdk::Client& client,
                         const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  auto& log = rt.log();
  const std::string& ns = product.namespace_;
  const std::string tagid =
      env.conf.credential.user_id + ":" + region + ":" + product.resource_type;
  tools::Defer done(tools::TimeConsumption("fetchTagInfoInner time_usage tag:" + tagid, rt));
  // A skipped region counts as success and leaves both stores untouched.
  if (!region.empty() && region == env.profile.Value(kTagFinanceSkipRegion)) {
    log.Info("fetchTagInfoInner skip {}", region);
    return std::nullopt;
  }
  const bool special = IsSystemTagNamespace(ns);
  const std::unordered_set<std::string> filter(product.tagfilter.begin(), product.tagfilter.end());
  // Taken once, so all tag items of this run carry the same time, however long the paging lasts.
  const int64_t started = tools::UnixSeconds(*rt.clock);
  std::string arn = product.resource_type;
  // For region "r1" a resource type "x:{region}:y" is requested as "x:r1:y"; one without the
  // placeholder is sent unchanged.
  ReplaceAll(arn, "{region}", region);

  TagTable table;
  std::string token;
  tools::SeenTokens tokens;
  do {
    sdk::CommonRequest req = NewRequest(endpoint, "ListTagResources");
    req.QueryParams["RegionId"] = region;
    req.QueryParams["ResourceARN.1"] = arn;
    req.QueryParams["PageSize"] = "500";
    // The resource group arrives as a system tag, so "Custom" would hide it from the group lookup
    // below.
    req.QueryParams["Category"] = special ? "All" : "Custom";
    if (!token.empty()) req.QueryParams["NextToken"] = token;
    const auto start = rt.clock->Now();
    auto r = client.ProcessCommonRequest(req);
    if (!r) {
      log.Error("fetchTagInfoInner fail tag:{} domain:{}, req:{} resp:{} err:{}", tagid, endpoint,
                tools::OneLine(req.String()), tools::OneLine(r.error().Response().String()),
                tools::OneLine(r.error().Error()));
      return Error(r.error().Error());
    }
    if (r->GetHttpStatus() != 200) {
      log.Error("fetchTagInfoInner http status:{}", r->GetHttpStatus());
      return Error("fetchTagInfoInner http status not 2xx");
    }
    const auto& body = r->GetHttpContentString();
    auto resp = DecodeTagResources(body);
    if (!resp) {
      log.Error("fetchTagInfoInner unmarshal err:{},resp:{},tag:{}",
                tools::OneLine(resp.error().text()), tools::OneLine(body), tagid);
      return resp.error();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(rt.clock->Now() - start).count();
    log.Info(
        "fetchTagInfoInner tagresp requestId:{}, tag:{}, time_usage:{}, tag_count:{}, "
        "isSpeProd:{}",
        resp->RequestId, tagid, ms, resp->entries.size(), special);
    for (auto& res : resp->entries) {
      const std::string id = TagResourceId(res.ResourceARN, ns);
      std::vector<cache::TagItem> kept;
      for (auto& tag : res.Tags) {
        // The tag's value is a group id; if the table knows it, the resource is also stored under
        // its group. This runs before the two checks below, so the product's tag filter cannot
        // suppress it, and before tag.Value is moved away. An unknown id stores nothing.
        if (special && tag.Category == "System" && tag.Key == kRMGroupTagKey && !groups.empty()) {
          if (auto g = groups.find(tag.Value); g != groups.end()) {
            cache::RMResourceItem rm;
            rm.ResourceGroupName = g->second.DisplayName;
            rm.ResourceGroupID = g->second.ID;
            rm.InstanceID = id;
            rm.QueryTime = tools::UnixSeconds(*rt.clock);
            metrics::gCacheUniInfoStore(rms, id, std::move(rm));
          }
        }
        // These prefixes are dropped even when the product's filter names such a key. An empty
        // filter keeps every other tag.
        if (tag.Key.starts_with("nbx:") || tag.Key.starts_with("kxq.")) continue;
        if (!filter.empty() && !filter.contains(tag.Key)) continue;
        kept.push_back({std::move(tag.Key), std::move(tag.Value)});
      }
      auto& item = table[id];
      // An id can occur more than once, within a page or across pages, and its tags are then
      // joined, newest first: a and b followed by c give c, a, b. The earlier tags must be moved
      // out before item is replaced, or they would be lost.
      for (auto& earlier : item.Tags) kept.push_back(std::move(earlier));
      item = cache::TagInfoItem{started, id, std::move(kept)};
    }
    if (!resp->NextToken.empty() && tokens.Repeated(resp->NextToken)) {
      // A token handed out before would repeat its pages for ever.
      log.Error("fetchTagInfoInner repeated next token tag:{}, token:{}", tagid, resp->NextToken);
      return Error("fetchTagInfoInner repeated next token");
    }
    token = std::move(resp->NextToken);
  } while (!token.empty());

  // Reached only when the last page has been read. Any error above returns first and drops the
  // table, so a partly read region does not get into the tag store; resource entries are stored as
  // they are found and remain.
  writeTags(tags, std::move(table), kTagLimit);
  log.Info("fetchTagInfoInner done tag:{}", tagid);
  return std::nullopt;
}

void fetchTagInfoWrapper(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                         cache::InfoStore<cache::RMResourceItem>& rms,
                         const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  tools::Defer done(tools::TimeConsumption("fetchTagInfoWrapper time_usage", rt));
  const auto client = env.ClientOrLog("fetchTagInfoWrapper err info: ");
  if (!client) return;
  const std::string& ns = product.namespace_;
  resourcemanagerinfo::RMGroupTable groups;
  // If this load fails the table is empty: group entries are then not stored, but the tags are
  // still collected. A failed region list, by contrast, ends the refresh.
  if (IsSystemTagNamespace(ns)) groups = resourcemanagerinfo::fetchRMGroupInfoWrapper(*client, rt);
  const auto [regions, err] = fetchTagRegionInfo(*client, rt);
  if (err) {
    rt.log().Error("fetchTagInfoWrapper region fetch err info: {}", tools::StringfyError(err));
    return;
  }
  tools::TokenBucket limiter(30, *rt.clock);
  tools::TaskGroup tasks;
  for (const auto& [region, endpoint] : regions) {
    if (env.profile.InList(kTagSkipRegions, region)) continue;
    // The second list is looked up under a name that ends in the namespace, so a region can be
    // skipped for one product only. Both tests come before the limiter, so skipped regions use no
    // token.
    if (env.profile.InList(kTagSkipRegionsByNamespacePrefix + ns, region)) {
      rt.log().Info("fetchTagInfoWrapper skip user:{}, product:{}, region:{}",
                    env.conf.credential.user_id, ns, region);
      continue;
    }
    if (!limiter.Take(rt.stop)) break;
    // Each task owns copies of its region and endpoint; what it holds by reference is declared
    // before tasks and outlives it. The returned status is dropped because fetchTagInfoInner logs
    // its failures itself, and one region's failure does not stop the others.
    tasks.Spawn("tag-region", [&, region = region, endpoint = endpoint] {
      fetchTagInfoInner(env, tags, rms, region, endpoint, groups, *client, product);
    });
  }
}

void FetchTagInfo(const metrics::RefreshEnv& env, cache::InfoStore<cache::TagInfoItem>& tags,
                  cache::InfoStore<cache::RMResourceItem>& rms, const config::ObvProduct& product) {
  // The resource type is the ARN pattern to ask for, so without it there is nothing to request and
  // the refresh protocol is not entered.
  if (product.resource_type.empty()) {
    env.rt.log().Info("FetchTagInfo resourcetype empty prodinfo {}", FormatProduct(product));
    return;
  }
  cache::RunRefreshProtocol(
      env.updates, "FetchTagInfo", env.keys.cacheTagInfoUpdateKey + ":" + product.namespace_,
      kTagInfoInterval, env.rt, [&] { fetchTagInfoWrapper(env, tags, rms, product); });
}

}  // namespace obv::taginfo
