/*
 * Turns catalogue rows into parameters ready for a request and answers questions about the
 * deployment profile. Both lookups check the row first and then go through ToParam, which resolves
 * the endpoint with ResolveEndpoint. Nothing is kept between calls.
 */
#include "metrics/descinfo/query_params.h"

#include <fmt/format.h>

#include "utils/config/deployment_profile.h"

namespace obv::descinfo {

std::string FormatParam(const DescQueryParam& p) {
  // The doubled braces print as literal ones: page size 50 with version v1, action A, host h and
  // region r gives "{50 v1 A h r}".
  return fmt::format("{{{} {} {} {} {}}}", p.pagesize, p.apiver, p.apiname, p.domain, p.region);
}

std::string HomeRegion(const config::DeploymentProfile& profile) {
  auto home = profile.Value(profile_key::kHomeRegion);
  return home.empty() ? profile.default_region : home;
}

std::string ResolveEndpoint(const EndpointRef& ref, const sdk::client::Client& client,
                            const config::DeploymentProfile& profile) {
  switch (ref.kind) {
    case EndpointKind::None:
      return {};
    case EndpointKind::Central:
      return client.CentralEndpoint(ref.service);
    case EndpointKind::RegionalTemplate:
      // The placeholder is passed as if it were a region, so the host comes back as a template
      // that FillRegion can complete for each region.
      return client.RegionalEndpoint(ref.service, "{regionid}");
    case EndpointKind::Home:
      return client.RegionalEndpoint(ref.service, HomeRegion(profile));
  }
  return {};
}

DescQueryParam ToParam(const nmsp::ApiCall& call, const sdk::client::Client& client,
                       const config::DeploymentProfile& profile) {
  // The values follow the field order of DescQueryParam. The region stays empty for the caller to
  // set.
  return DescQueryParam{call.pageSize, std::string(call.apiVersion), std::string(call.apiName),
                        ResolveEndpoint(call.endpoint, client, profile), ""};
}

std::optional<DescQueryParam> descQueryParams(std::string_view ns,
                                              const sdk::client::Client& client,
                                              const config::DeploymentProfile& profile) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  if (row == nullptr || !row->Described()) return std::nullopt;
  return ToParam(row->describe->call, client, profile);
}

std::optional<DescQueryParam> regionQueryParams(std::string_view ns,
                                                const sdk::client::Client& client,
                                                const config::DeploymentProfile& profile) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  // regionList is read only for rows whose regions come from a list call.
  if (row == nullptr || !row->Described() || row->describe->regions != nmsp::RegionSource::kList) {
    return std::nullopt;
  }
  return ToParam(row->describe->regionList.call, client, profile);
}

bool InProfileList(const config::DeploymentProfile& profile, const char* list,
                   std::string_view value) {
  for (const auto& v : profile.List(list)) {
    if (v == value) return true;
  }
  return false;
}

bool IsProfileValue(const config::DeploymentProfile& profile, const char* name,
                    std::string_view value) {
  const std::string v = profile.Value(name);
  // An unset value reads as empty, so without the first test an empty argument would match it.
  return !v.empty() && v == value;
}

}  // namespace obv::descinfo
