/*
 * Finds host names for cloud services: from the cloud settings, from a process-wide map, by a
 * naming rule, or through Resolve, which asks the location service first and the built-in data
 * after it. The map and the location cache are shared by all clients of the process, each behind
 * its own reader/writer lock. Only the location step sends a request, through the CommonApi
 * callback its caller supplies. The built-in JSON texts are parsed once, on first use.
 */
#include "sdk/endpoints/endpoints.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "utils/tools/ascii_case.h"
#include "utils/tools/json_ci.h"
#include "utils/tools/mutex.h"
#include "utils/tools/unix_time.h"

namespace obv::sdk::endpoints {

namespace {

// The cloud's products and their hosts. The exporter's requests always carry their domain and
// no product code, so they never need a row here.
constexpr std::string_view kEndpointDataText = R"({"products": []})";

// Read time-outs in seconds per product and action, for requests that carry none (the
// exporter's own requests always carry one).
constexpr std::string_view kApiTimeoutText = R"({
  "vmk": {"ActivateRouterInterface": 10, "AddTags": 61, "CreateInstance": 86,
          "DescribeInstances": 19, "DescribeRegions": 19}
})";

// An entry 3599 seconds old is still used; at 3600 it is looked up again.
constexpr int64_t kLocationCacheSeconds = 3600;

struct EndpointMap {
  tools::SharedMutex mu;
  std::unordered_map<std::string, std::string> entries ABSL_GUARDED_BY(mu);
};

// Never deleted, so calls still running while the process exits do not meet a destroyed map or
// lock.
EndpointMap& TheEndpointMap() {
  static auto* m = new EndpointMap();
  return *m;
}

// Both maps share their keys and are written together under one writer lock; a reader accepts an
// entry only when it is in both.
struct LocationCache {
  tools::SharedMutex mu;
  std::unordered_map<std::string, std::string> endpoints ABSL_GUARDED_BY(mu);
  std::unordered_map<std::string, int64_t> times ABSL_GUARDED_BY(mu);
};

LocationCache& TheLocationCache() {
  static auto* c = new LocationCache();
  return *c;
}

// What one resolver found: an endpoint (supported), nothing, or an error to remember.
struct Attempt {
  std::string endpoint;
  bool supported = false;
  std::optional<errors::SdkError> err;
};

// An empty Attempt lets Resolve go on silently, while one with err lets it go on but remember the
// error. Only a found endpoint is cached, so after any other outcome the next call asks the
// service again.
Attempt LocationResolve(const ResolveParam& p) {
  if (p.LocationProduct.empty() || !p.CommonApi) return {};
  // The key keeps the case it was given, so "Vmk#r1" and "vmk#r1" are separate entries.
  const std::string key = p.Product + "#" + p.RegionId;
  auto& cache = TheLocationCache();
  {
    // The lock ends with this block and the request below goes out without it, so a slow answer
    // holds up no other task. Two tasks that both miss may both ask; the later answer stays.
    tools::ReaderMutexLock lock(cache.mu);
    auto e = cache.endpoints.find(key);
    auto t = cache.times.find(key);
    if (e != cache.endpoints.end() && t != cache.times.end() &&
        tools::UnixSeconds(std::chrono::system_clock::now()) - t->second < kLocationCacheSeconds) {
      return {e->second, true, std::nullopt};
    }
  }
  requests::CommonRequest req;
  req.Product = "Location";
  req.Version = "2015-06-12";
  req.ApiName = "DescribeEndpoints";
  req.Method = "GET";
  req.Scheme = "HTTPS";
  // With its domain filled in, this request needs no resolving of its own, which would lead back
  // to this function.
  req.Domain = p.LocationEndpoint;
  req.QueryParams["Id"] = p.RegionId;
  req.QueryParams["ServiceCode"] = p.LocationProduct;
  req.QueryParams["Type"] = p.LocationEndpointType.empty() ? "openAPI" : p.LocationEndpointType;
  auto resp = p.CommonApi(req);
  if (!resp) return {"", false, resp.error()};
  if (!resp->IsSuccess()) return {};
  // The last argument turns exceptions off; malformed text then shows up as a discarded value.
  const auto body = nlohmann::json::parse(resp->GetHttpContentString(), nullptr, false);
  if (body.is_discarded()) {
    return {"", false, errors::SdkError(obv::Error("location resolver: invalid JSON answer"))};
  }
  const auto* success = tools::FindCI(body, "Success");
  const auto* eps = tools::FindCI(body, "Endpoints");
  const auto* list = eps ? tools::FindCI(*eps, "Endpoint") : nullptr;
  // The expected shape is {"Success": true, "Endpoints": {"Endpoint": [{"Endpoint": "host"}]}}.
  // The tests run from left to right, so each pointer is checked before it is used, and front()
  // below needs the list to be non-empty.
  if (!success || !success->is_boolean() || !success->get<bool>() || !list || !list->is_array() ||
      list->empty()) {
    return {};
  }
  const auto* endpoint = tools::FindCI(list->front(), "Endpoint");
  if (!endpoint || !endpoint->is_string() || endpoint->get<std::string>().empty()) return {};
  const std::string found = endpoint->get<std::string>();
  {
    tools::WriterMutexLock lock(cache.mu);
    cache.endpoints[key] = found;
    cache.times[key] = tools::UnixSeconds(std::chrono::system_clock::now());
  }
  return {found, true, std::nullopt};
}

// Only the product asked for is lowered, so codes in data must be lower-case to be found. The
// pointer returned points into data and is valid only as long as data is.
const nlohmann::json* FirstProduct(const nlohmann::json& data, std::string_view product) {
  const auto it = data.find("products");
  if (it == data.end() || !it->is_array()) return nullptr;
  const std::string code = tools::Lower(product);
  for (const auto& p : *it) {
    const auto c = p.find("code");
    if (c != p.end() && c->is_string() && c->get<std::string>() == code) return &p;
  }
  return nullptr;
}

}  // namespace

// An entry in cloud.endpoints wins and is returned as it stands. Otherwise service "location" with
// domain "d.example" gives "location.d.example", and with no domain just "location".
std::string CentralEndpoint(const config::CloudSettings& cloud, std::string_view service) {
  if (auto it = cloud.endpoints.find(std::string(service)); it != cloud.endpoints.end()) {
    return it->second;
  }
  return cloud.domain.empty() ? std::string(service) : std::string(service) + "." + cloud.domain;
}

// The override is looked up as "<service>.<region>" only; an entry for the service alone has no
// effect here.
std::string RegionalEndpoint(const config::CloudSettings& cloud, std::string_view service,
                             std::string_view region) {
  const std::string base = std::string(service) + "." + std::string(region);
  if (auto it = cloud.endpoints.find(base); it != cloud.endpoints.end()) return it->second;
  return cloud.domain.empty() ? base : base + "." + cloud.domain;
}

// Both parts are lowered here and in AddEndpointMapping, so region "R1" and product "Vmk" meet at
// "r1::vmk" however they were written. An empty result means no mapping.
std::string GetEndpointFromMap(std::string_view regionId, std::string_view product) {
  auto& m = TheEndpointMap();
  tools::ReaderMutexLock lock(m.mu);
  auto it = m.entries.find(tools::Lower(regionId) + "::" + tools::Lower(product));
  return it == m.entries.end() ? "" : it->second;
}

void AddEndpointMapping(std::string_view regionId, std::string_view product, std::string endpoint) {
  auto& m = TheEndpointMap();
  tools::WriterMutexLock lock(m.mu);
  m.entries[tools::Lower(regionId) + "::" + tools::Lower(product)] = std::move(endpoint);
}

// Product "Vmk", network "vpc", region "r1" and domain "d" give "vmk-vpc.r1.d" for type
// "regional". Any other type leaves the region out: "vmk-vpc.d". An empty or "public" network adds
// no suffix.
Result<std::string> GetEndpointRules(std::string_view regionId, std::string_view endpointType,
                                     std::string_view product, std::string_view network,
                                     std::string_view apiDomain) {
  const std::string net =
      (network.empty() || network == "public") ? "" : "-" + std::string(network);
  const std::string head = tools::Lower(product) + net;
  if (endpointType == "regional") {
    if (regionId.empty()) return Fail("RegionId is empty, please set a valid RegionId.");
    return head + "." + std::string(regionId) + "." + std::string(apiDomain);
  }
  return head + "." + std::string(apiDomain);
}

std::string ResolveParam::String() const {
  nlohmann::ordered_json j;
  j["Domain"] = Domain;
  j["Product"] = Product;
  j["RegionId"] = RegionId;
  j["LocationProduct"] = LocationProduct;
  j["LocationEndpointType"] = LocationEndpointType;
  // dump() throws on text that is not valid UTF-8. This string goes into error messages and debug
  // lines, so the failure is turned into text instead of ending the call.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::string("ResolveParam.String() process error:") + e.what();
  }
}

const nlohmann::json& EndpointData() {
  static const nlohmann::json data = nlohmann::json::parse(kEndpointDataText);
  return data;
}

// Only regionId is lowered, so regions in data must be lower-case. The first entry of the region
// decides: if it has no endpoint text the result is empty, and later entries are not tried.
std::string LocalRegionalEndpoint(const nlohmann::json& data, std::string_view product,
                                  std::string_view regionId) {
  const auto* p = FirstProduct(data, product);
  if (!p) return "";
  const auto list = p->find("regional_endpoints");
  if (list == p->end() || !list->is_array()) return "";
  const std::string region = tools::Lower(regionId);
  for (const auto& e : *list) {
    const auto r = e.find("region");
    if (r == e.end() || !r->is_string() || r->get<std::string>() != region) continue;
    const auto ep = e.find("endpoint");
    return (ep != e.end() && ep->is_string()) ? ep->get<std::string>() : "";
  }
  return "";
}

std::string LocalGlobalEndpoint(const nlohmann::json& data, std::string_view product) {
  const auto* p = FirstProduct(data, product);
  if (!p) return "";
  const auto g = p->find("global_endpoint");
  return (g != p->end() && g->is_string()) ? g->get<std::string>() : "";
}

std::expected<std::string, errors::SdkError> Resolve(const ResolveParam& param) {
  using Resolver = Attempt (*)(const ResolveParam&);
  struct Named {
    const char* name;
    Resolver fn;
  };
  // The order is the preference: an answer from the location service beats the built-in data, and
  // a regional host beats the global one.
  static constexpr Named kResolvers[] = {
      {"location resolver", &LocationResolve},
      {"local regional resolver",
       [](const ResolveParam& p) {
         std::string e = LocalRegionalEndpoint(EndpointData(), p.Product, p.RegionId);
         return Attempt{e, !e.empty(), std::nullopt};
       }},
      {"local global resolver",
       [](const ResolveParam& p) {
         std::string e = LocalGlobalEndpoint(EndpointData(), p.Product);
         return Attempt{e, !e.empty(), std::nullopt};
       }},
  };
  std::optional<errors::SdkError> lastErr;
  for (const auto& r : kResolvers) {
    Attempt a = r.fn(param);
    // The error is kept instead of returned, since a later resolver may still succeed. If none
    // does, the last error becomes the origin of the final one.
    if (a.err) lastErr = std::move(a.err);
    if (a.supported) {
      config::Debugf("resolve endpoint with {}\n", param.String());
      config::Debugf("\t{} by resolver({})\n", a.endpoint, r.name);
      return a.endpoint;
    }
  }
  std::optional<std::string> origin;
  if (lastErr) origin = lastErr->Error();
  return std::unexpected(errors::SdkError(errors::NewClientError(
      errors::CanNotResolveEndpointErrorCode,
      errors::CanNotResolveEndpointErrorMessage(param.String(), ""), std::move(origin))));
}

// 0 means no entry, and Client::setTimeout then takes its default. The product is lowered but the
// action must match exactly: "VMK" with "AddTags" gives 61, with "addtags" 0.
int ApiReadTimeoutSeconds(std::string_view product, std::string_view action) {
  static const nlohmann::json table = nlohmann::json::parse(kApiTimeoutText);
  const auto p = table.find(tools::Lower(product));
  if (p == table.end()) return 0;
  const auto a = p->find(std::string(action));
  return (a != p->end() && a->is_number_integer()) ? a->get<int>() : 0;
}

}  // namespace obv::sdk::endpoints
