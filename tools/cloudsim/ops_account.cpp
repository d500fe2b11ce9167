/*
 * Answers read-only queries about an account's monitored hosts, monitor groups, tasks, tags,
 * resource groups and resources from the simulated world. A typical handler collects the matching
 * entries, cuts out one page, turns that slice into JSON and finishes through Answer, which adds
 * the request id and the item count. Numbered pages share Paginate, while the tag listing
 * continues from a token that holds a list offset. The two resource listings share the table that
 * maps a product's namespace to a service and resource type. RegisterAccountOperations hands the
 * handlers to the simulator; they keep no state between calls.
 */
#include "cloudsim/ops_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloudsim/simulator.h"
#include "utils/tools/ascii_case.h"

namespace obv::cloudsim {
namespace {

using nlohmann::json;

// Resource groups and resources all report this one date, so repeated calls give equal answers.
constexpr const char* kCreateDate = "2024-01-01T00:00:00Z";

// The body must be a JSON object, since the request id is added to it as a member. The same id
// also goes out as a header through JsonAnswer. The item count feeds the statistics and does not
// appear in the body.
SimResponse Answer(const CallContext& call, json body, size_t items) {
  body["RequestId"] = std::string(call.request_id);
  auto r = JsonAnswer(body.dump(), call.request_id);
  r.items = items;
  return r;
}

SimResponse BadParam(const CallContext& call, const std::string& message) {
  return ApiError(400, "InvalidParameter", message, call.request_id, call.host);
}

// A page parameter: absent gives def; otherwise a whole number from 1 to max.
std::optional<int64_t> Number(const CallContext& call, const char* name, int64_t def, int64_t max) {
  const auto text = Param(call.params, name);
  // An empty value counts as absent, so "PageNumber=" gives the default rather than an error.
  // Nullopt is left for values that are present but not a number or out of range, such as "0" or
  // "abc".
  if (text.empty()) return def;
  const auto v = ParseInt64(text);
  if (!v || *v < 1 || *v > max) return std::nullopt;
  return v;
}

// Paginate keeps first <= last <= total, so handlers can index their list over the slice without
// further checks.
struct Page {
  int64_t number = 1, size = 10;
  size_t first = 0, last = 0;  // the slice [first, last) of the whole list
  int64_t total_pages = 0;
};

// Works out the slice for one page; nullopt means that one of the two parameters is invalid. With
// 25 entries, size 10 and page 3, first is 20, last is min(25, 30) = 25 and total_pages is (25 +
// 9) / 10 = 3. An empty list has 0 pages.
std::optional<Page> Paginate(const CallContext& call, const char* number_param,
                             const char* size_param, int64_t def_size, int64_t max_size,
                             size_t total) {
  const auto number = Number(call, number_param, 1, INT32_MAX);
  const auto size = Number(call, size_param, def_size, max_size);
  if (!number || !size) return std::nullopt;
  Page p;
  p.number = *number;
  p.size = *size;
  // The product is formed in 64 bits and cut to total before it becomes a size_t. A page past the
  // end is therefore an empty slice and no error: page 4 of 25 entries at size 10 starts at 30,
  // cut to 25, and first equals last.
  const auto first = static_cast<uint64_t>(*number - 1) * static_cast<uint64_t>(*size);
  p.first = static_cast<size_t>(std::min<uint64_t>(first, total));
  p.last = std::min(total, p.first + static_cast<size_t>(*size));
  p.total_pages =
      static_cast<int64_t>((total + static_cast<size_t>(*size) - 1) / static_cast<size_t>(*size));
  return p;
}

// The limit named here applies to the page size, so callers must pass the same maximum they gave
// to Paginate.
std::string PageError(const char* number_param, const char* size_param, int64_t max) {
  return fmt::format("{} must be 1 or more and {} from 1 to {}.", number_param, size_param, max);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// "arn:nbx:<service>:<region>:<account>:<type>/<id>" split into its parts, or nullopt.
struct ArnParts {
  std::string service, region, account, type, id;
};
// Cuts at the first five colons only, so the remainder may hold more colons, and its first slash
// separates type from id, so an id may hold slashes. For example "arn:nbx:vmk:r1:42:instance/a/b"
// gives service "vmk", region "r1", account "42", type "instance" and id "a/b".
std::optional<ArnParts> SplitArn(std::string_view arn) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t colon = arn.find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    parts.emplace_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
  const std::string_view rest = arn.substr(start);
  const size_t slash = rest.find('/');
  if (parts[0] != "arn" || slash == std::string_view::npos) return std::nullopt;
  return ArnParts{parts[2], parts[3], parts[4], std::string(rest.substr(0, slash)),
                  std::string(rest.substr(slash + 1))};
}

// The host of the tag service in a region: the first regional host template, else the first.
std::string TagHost(const World& w, std::string_view region) {
  for (const auto& svc : w.services) {
    if (svc.name != "tag" || svc.hosts.empty()) continue;
    std::string host = svc.hosts.front();
    for (const auto& h : svc.hosts)
      if (h.find("{region}") != std::string::npos) {
        host = h;
        break;
      }
    auto replace = [&](std::string_view from, std::string_view to) {
      // The search goes on behind the inserted text, so a replacement that itself contains the
      // placeholder cannot make the loop run forever.
      for (size_t p = host.find(from); p != std::string::npos; p = host.find(from, p + to.size()))
        host.replace(p, from.size(), to);
    };
    replace("{domain}", w.domain);
    replace("{region}", region);
    return host;
  }
  // Reached when the world defines no tag service with at least one host.
  return "tag." + w.domain;
}

}  // namespace

// The namespace must match exactly, including case. Nullopt means the product has no resource
// kind, and both resource listings then leave its instances out. Two namespaces may map to the
// same kind, as nbx_hbase and nbx_hbasepx do, so a filter on that service and type finds the
// instances of both.
std::optional<ResourceKind> ResourceKindOf(std::string_view ns) {
  static constexpr struct {
    std::string_view ns;
    ResourceKind kind;
  } kTable[] = {
      {"nbx_anq", {"anq", "cluster"}},
      {"nbx_apigateway_dashboard", {"apigateway", "instance"}},
      {"nbx_cdn", {"cdn", "domain"}},
      {"nbx_ddosbgp", {"ddosbgp", "instance"}},
      {"nbx_vmk_dashboard", {"vmk", "instance"}},
      {"nbx_elasticsearch", {"elasticsearch", "instance"}},
      {"nbx_fc", {"fc", "service"}},
      {"nbx_hbase", {"vorlan", "cluster"}},
      {"nbx_hbasepx", {"vorlan", "cluster"}},
      {"nbx_mongodb", {"mdbq", "instance"}},
      {"nbx_mq", {"mq", "instance"}},
      {"nbx_newbgpddos", {"ddosqz", "instance"}},
      {"nbx_openAPI", {"apigateway", "api"}},
      {"nbx_bvs_dashboard", {"bvs", "bucket"}},
      {"nbx_qdb_dashboard", {"qdb", "instance"}},
      {"nbx_vpn", {"vpc", "vpngateway"}},
      {"nbx_dxq", {"dxq", "instance"}},
      {"nbx_xtstore", {"xtstore", "instance"}},
      {"nbx_veldra", {"veldram", "instance"}},
      {"nbx_shardq", {"shardq", "instance"}},
      {"waf", {"waf", "domain"}},
  };
  for (const auto& row : kTable)
    if (row.ns == ns) return row.kind;
  return std::nullopt;
}

// Writes the layout that SplitArn reads; change the two together, or an ARN returned by the tag
// listing can no longer be passed back as a pattern.
std::string ResourceArn(const ResourceKind& kind, std::string_view region, std::string_view account,
                        std::string_view id) {
  return fmt::format("arn:nbx:{}:{}:{}:{}/{}", kind.service, region, account, kind.type, id);
}

SimResponse DescribeMonitoringAgentHosts(const CallContext& call) {
  const auto& hosts = call.account.metadata.hosts;
  const auto page = Paginate(call, "PageNumber", "PageSize", 10, 1000, hosts.size());
  if (!page) return BadParam(call, PageError("PageNumber", "PageSize", 1000));
  json list = json::array();
  for (size_t i = page->first; i < page->last; ++i) {
    const auto& h = hosts[i];
    // The id prefix alone decides isNbxHost: an id such as "host-1" gives false, and any id
    // without the prefix gives true.
    list.push_back({{"InstanceId", h.id},
                    {"Region", h.region},
                    {"IpGroup", Join(h.ips)},
                    {"HostName", h.name},
                    {"AgentVersion", "3.5.0"},
                    {"isNbxHost", !h.id.starts_with("host-")}});
  }
  // The JSON library reads a braced list of pairs that start with a string as an object. The
  // doubled braces around "Host" thus make an object with one member that holds the array.
  return Answer(call,
                {{"Code", 200},
                 {"Success", true},
                 {"Message", ""},
                 {"PageNumber", page->number},
                 {"PageSize", page->size},
                 {"PageTotal", page->total_pages},
                 {"Total", hosts.size()},
                 {"Hosts", {{"Host", list}}}},
                page->last - page->first);
}

// Returns one row per pair of instance and group, so a host in two groups gives two rows and a
// host in none gives no row.
SimResponse DescribeMonitorGroupByInstance(const CallContext& call) {
  std::vector<std::string> ids;
  // Ids are read from InstanceIds.1 upwards until the first missing number. With only .1 and .3
  // present, .3 is never read.
  for (int i = 1;; ++i) {
    auto it = call.params.find("InstanceIds." + std::to_string(i));
    if (it == call.params.end()) break;
    ids.push_back(it->second);
  }
  if (ids.empty() || ids.size() > 100)
    return BadParam(call, "InstanceIds.N must hold 1 to 100 instance ids.");
  const auto& m = call.account.metadata;
  json list = json::array();
  for (const auto& id : ids) {
    auto h = std::find_if(m.hosts.begin(), m.hosts.end(),
                          [&](const MonitoredHost& x) { return x.id == id; });
    // An unknown instance id is skipped rather than reported as an error, so the answer may have
    // an empty group list.
    if (h == m.hosts.end()) continue;
    for (int64_t gid : h->groups) {
      // A host may name a group id that the account's group list lacks. The row is still returned,
      // with an empty name, and g is only dereferenced when it was found.
      auto g = std::find_if(m.monitor_groups.begin(), m.monitor_groups.end(),
                            [&](const MonitorGroup& x) { return x.id == gid; });
      list.push_back({{"GroupId", gid},
                      {"GroupName", g == m.monitor_groups.end() ? "" : g->name},
                      {"InstanceId", id},
                      {"Product", "vmk"}});
    }
  }
  // The count must be taken before the list is moved into the answer.
  const size_t n = list.size();
  return Answer(call, {{"Code", 200}, {"Success", true}, {"GroupList", std::move(list)}}, n);
}

SimResponse DescribeSiteMonitorList(const CallContext& call) {
  const auto type = Param(call.params, "TaskType");
  // Filtering comes before paging, so page positions and TotalCount refer to the matching tasks
  // only. The pointers lead into the account's metadata, which handlers only read, so they stay
  // valid during the call.
  std::vector<const SiteMonitorTask*> tasks;
  for (const auto& t : call.account.metadata.site_monitors)
    if (type.empty() || tools::EqualsIgnoreCase(t.type, type)) tasks.push_back(&t);
  // This operation names its page parameter "Page" but still reports it as "PageNumber" in the
  // answer.
  const auto page = Paginate(call, "Page", "PageSize", 10, 1000, tasks.size());
  if (!page) return BadParam(call, PageError("Page", "PageSize", 1000));
  json list = json::array();
  for (size_t i = page->first; i < page->last; ++i) {
    const auto& t = *tasks[i];
    list.push_back({{"TaskId", t.id},
                    {"TaskName", t.name},
                    {"TaskType", t.type},
                    {"Address", t.address},
                    {"TaskState", "1"},
                    {"Interval", "1"}});
  }
  // Code and Success are strings here, while the host and group answers use a number and a
  // boolean. A client that checks types would notice if they were made uniform.
  return Answer(call,
                {{"Code", "200"},
                 {"Message", "successful"},
                 {"Success", "true"},
                 {"PageNumber", page->number},
                 {"PageSize", page->size},
                 {"TotalCount", tasks.size()},
                 {"SiteMonitors", {{"SiteMonitor", list}}}},
                page->last - page->first);
}

// Pages through the account's detect tasks unfiltered. The status members are called ErrorCode and
// ErrorMessage here, unlike Code and Message in the host and site monitor answers.
SimResponse TaskConfigList(const CallContext& call) {
  const auto& tasks = call.account.metadata.detect_tasks;
  const auto page = Paginate(call, "PageNumber", "PageSize", 10, 1000, tasks.size());
  if (!page) return BadParam(call, PageError("PageNumber", "PageSize", 1000));
  json list = json::array();
  for (size_t i = page->first; i < page->last; ++i) {
    const auto& t = tasks[i];
    list.push_back({{"Id", t.id},
                    {"TaskType", t.type},
                    {"TaskName", t.name},
                    {"GroupId", t.group_id},
                    {"GroupName", t.group_name},
                    {"JsonData", t.json_data},
                    {"Disabled", false}});
  }
  return Answer(call,
                {{"ErrorCode", 200},
                 {"ErrorMessage", ""},
                 {"Success", true},
                 {"PageNumber", page->number},
                 {"PageSize", page->size},
                 {"PageTotal", page->total_pages},
                 {"Total", tasks.size()},
                 {"TaskList", {{"NodeTaskConfig", list}}}},
                page->last - page->first);
}

// Lists every region of the world without paging. The world's region name serves as both id and
// local name, and TagHost gives the endpoint for that region.
SimResponse DescribeTagRegions(const CallContext& call) {
  json list = json::array();
  for (const auto& r : call.world.regions)
    list.push_back({{"RegionId", r}, {"RegionEndpoint", TagHost(call.world, r)}, {"LocalName", r}});
  const size_t n = list.size();
  return Answer(call, {{"Regions", {{"Region", std::move(list)}}}}, n);
}

SimResponse ListTagResources(const CallContext& call) {
  std::string region(Param(call.params, "RegionId"));
  // An explicit RegionId wins; otherwise the region of the host that was called is used. A call to
  // a host without a region must therefore name one.
  if (region.empty()) region = std::string(call.region);
  if (region.empty())
    return ApiError(400, "MissingParameter", "RegionId is mandatory.", call.request_id, call.host);
  const auto category = Param(call.params, "Category");
  // An absent category means custom tags only. "All" sets both flags, and any other unknown word
  // sets neither and is refused below.
  const bool custom = category.empty() || tools::EqualsIgnoreCase(category, "Custom") ||
                      tools::EqualsIgnoreCase(category, "All");
  const bool system =
      tools::EqualsIgnoreCase(category, "System") || tools::EqualsIgnoreCase(category, "All");
  if (!custom && !system) return BadParam(call, "Category must be Custom, System or All.");
  const auto size = Number(call, "PageSize", 50, 1000);
  if (!size) return BadParam(call, "PageSize must lie from 1 to 1000.");

  std::vector<ArnParts> patterns;
  // The patterns are numbered from 1 without gaps, as reading stops at the first missing number.
  // One malformed ARN fails the whole call, even if the others are good.
  for (int i = 1;; ++i) {
    auto it = call.params.find("ResourceARN." + std::to_string(i));
    if (it == call.params.end()) break;
    auto parts = SplitArn(it->second);
    if (!parts) return BadParam(call, "ResourceARN." + std::to_string(i) + " is no valid ARN.");
    patterns.push_back(std::move(*parts));
  }
  if (patterns.empty())
    return ApiError(400, "MissingParameter", "ResourceARN.N is mandatory.", call.request_id,
                    call.host);

  // Every (resource, tag) pair of the matching resources, in world order; pages cut this list,
  // so one resource's tags may be split over two pages.
  struct Pair {
    std::string arn;
    const char* category;
    std::string key, value;
  };
  std::vector<Pair> pairs;
  // A resource is listed if at least one pattern fits. Service and type must be equal, while
  // region and id may also be "*". The star counts only as the whole part, so an id of "web*"
  // matches just an instance with that very id.
  auto matches = [&](const ResourceKind& kind, const Instance& in, const std::string& arn_region) {
    for (const auto& p : patterns) {
      const bool region_ok = p.region == "*" || p.region == arn_region;
      const bool id_ok = p.id == "*" || p.id == in.id;
      if (p.service == kind.service && p.type == kind.type && region_ok && id_ok) return true;
    }
    return false;
  };
  for (const auto& product : call.account.products) {
    const auto kind = ResourceKindOf(product.ns);
    if (!kind) continue;
    for (const auto& in : product.instances) {
      // The call's region limits the result first, so a pattern with "*" as region does not reach
      // into other regions.
      if (in.region != region || !matches(*kind, in, region)) continue;
      const auto arn = ResourceArn(*kind, region, call.account.user_id, in.id);
      // All pairs of one instance are added one after the other, custom tags first and then the
      // resource group. The grouping below relies on this, because it compares each pair only with
      // the last resource in the list.
      if (custom)
        for (const auto& [k, v] : in.tags) pairs.push_back({arn, "Custom", k, v});
      if (system && !in.resource_group.empty())
        pairs.push_back({arn, "System", "nbx:rm:rgId", in.resource_group});
    }
  }

  size_t first = 0;
  // A token is "nt-" and the offset of the next pair, so "nt-50" resumes at pairs[50]. The list is
  // rebuilt on each call, so the offset fits only if the caller repeats the same region, category
  // and patterns. Negative offsets are refused before the cast, which would turn them into huge
  // values. An offset equal to the list's size is accepted and gives an empty page.
  if (const auto token = Param(call.params, "NextToken"); !token.empty()) {
    const auto v = token.starts_with("nt-") ? ParseInt64(token.substr(3)) : std::nullopt;
    if (!v || *v < 0 || static_cast<size_t>(*v) > pairs.size())
      return BadParam(call, "NextToken is not valid.");
    first = static_cast<size_t>(*v);
  }
  // PageSize counts tags, not resources. With 120 pairs and size 50 the calls cover [0, 50), [50,
  // 100) and [100, 120), returning "nt-50", "nt-100" and then an empty token, which ends the
  // listing.
  const size_t last = std::min(pairs.size(), first + static_cast<size_t>(*size));
  json list = json::array();
  for (size_t i = first; i < last; ++i) {
    const auto& p = pairs[i];
    // Starts a new resource entry when the ARN changes. The test for an empty list must come
    // first, since back() needs an element. A resource whose tags continue from the page before
    // gets an entry again here.
    if (list.empty() || list.back()["ResourceARN"] != p.arn)
      list.push_back({{"ResourceARN", p.arn}, {"Tags", json::array()}});
    list.back()["Tags"].push_back({{"Category", p.category}, {"Key", p.key}, {"Value", p.value}});
  }
  return Answer(call,
                {{"NextToken", last < pairs.size() ? fmt::format("nt-{}", last) : ""},
                 {"TagResources", std::move(list)}},
                last - first);
}

SimResponse ListResourceGroups(const CallContext& call) {
  const auto status = Param(call.params, "Status");
  std::vector<const ResourceGroup*> groups;
  // Every group is reported with status OK, so a filter for a different status gives an empty list
  // rather than an error.
  if (status.empty() || status == "OK")
    for (const auto& g : call.account.resource_groups) groups.push_back(&g);
  const auto page = Paginate(call, "PageNumber", "PageSize", 10, 100, groups.size());
  if (!page) return BadParam(call, PageError("PageNumber", "PageSize", 100));
  json list = json::array();
  for (size_t i = page->first; i < page->last; ++i) {
    const auto& g = *groups[i];
    // The group's id fills both Id and Name; its readable name appears as DisplayName.
    list.push_back({{"Id", g.id},
                    {"Name", g.id},
                    {"DisplayName", g.name},
                    {"Status", "OK"},
                    {"AccountId", call.account.user_id},
                    {"CreateDate", kCreateDate}});
  }
  return Answer(call,
                {{"PageNumber", page->number},
                 {"PageSize", page->size},
                 {"TotalCount", groups.size()},
                 {"ResourceGroups", {{"ResourceGroup", list}}}},
                page->last - page->first);
}

// Lists instances that pass all the given filters; an empty or absent filter lets everything
// through. Comparisons are exact, including case. Unlike the tag listing, no region is required
// and the host's region is not used as a default.
SimResponse ListResources(const CallContext& call) {
  const auto service = Param(call.params, "Service");
  const auto type = Param(call.params, "ResourceType");
  const auto group = Param(call.params, "ResourceGroupId");
  const auto region = Param(call.params, "Region");
  struct Row {
    ResourceKind kind;
    const Instance* in;
  };
  std::vector<Row> rows;
  for (const auto& product : call.account.products) {
    // The kind belongs to the whole product, so service and type are checked once here before its
    // instances are looked at. The test for a missing kind must stay first, because the other
    // conditions dereference it.
    const auto kind = ResourceKindOf(product.ns);
    if (!kind || (!service.empty() && kind->service != service) ||
        (!type.empty() && kind->type != type))
      continue;
    for (const auto& in : product.instances) {
      if ((!group.empty() && in.resource_group != group) ||
          (!region.empty() && in.region != region))
        continue;
      // The row points at the instance in the account's data instead of copying it, which holds as
      // long as that data is not changed during the call.
      rows.push_back({*kind, &in});
    }
  }
  const auto page = Paginate(call, "PageNumber", "PageSize", 10, 100, rows.size());
  if (!page) return BadParam(call, PageError("PageNumber", "PageSize", 100));
  json list = json::array();
  for (size_t i = page->first; i < page->last; ++i) {
    const auto& r = rows[i];
    list.push_back({{"ResourceId", r.in->id},
                    {"ResourceGroupId", r.in->resource_group},
                    {"Service", r.kind.service},
                    {"ResourceType", r.kind.type},
                    {"RegionId", r.in->region},
                    {"CreateDate", kCreateDate}});
  }
  return Answer(call,
                {{"PageNumber", page->number},
                 {"PageSize", page->size},
                 {"TotalCount", rows.size()},
                 {"Resources", {{"Resource", list}}}},
                page->last - page->first);
}

// The fields are positional: service, action, version, method, path, handler. The first five are
// strings, so swapping two would still compile. The empty path marks each operation as RPC, found
// by action and version, so a request with another version does not reach the handler.
void RegisterAccountOperations(Simulator& sim) {
  sim.AddOperation({"monitor", "DescribeMonitoringAgentHosts", "2019-01-01", "", "",
                    DescribeMonitoringAgentHosts});
  sim.AddOperation({"monitor", "DescribeMonitorGroupByInstance", "2019-01-01", "", "",
                    DescribeMonitorGroupByInstance});
  sim.AddOperation(
      {"monitor", "DescribeSiteMonitorList", "2019-01-01", "", "", DescribeSiteMonitorList});
  sim.AddOperation({"monitor", "TaskConfigList", "2018-03-08", "", "", TaskConfigList});
  sim.AddOperation({"tag", "DescribeRegions", "2018-08-28", "", "", DescribeTagRegions});
  sim.AddOperation({"tag", "ListTagResources", "2018-08-28", "", "", ListTagResources});
  sim.AddOperation(
      {"resourcemanager", "ListResourceGroups", "2020-03-31", "", "", ListResourceGroups});
  sim.AddOperation({"resourcemanager", "ListResources", "2020-03-31", "", "", ListResources});
}

}  // namespace obv::cloudsim
