#include "metrics/descinfo/query_params.h"

#include <fmt/format.h>

#include "utils/config/deployment_profile.h"

namespace obv::descinfo {

std::string FormatParam(const DescQueryParam& p) {
  return fmt::format("{{{} {} {} {} {}}}", p.pagesize, p.apiver, p.apiname, p.domain, p.region);
}

std::string HomeRegion(const AppContext& app) {
  if (!app.Profile) return {};
  auto home = app.Profile->Value(profile_key::kHomeRegion);
  return home.empty() ? app.Profile->default_region : home;
}

std::string ResolveEndpoint(const EndpointRef& ref, const sdk::client::Client& client,
                            const AppContext& app) {
  switch (ref.kind) {
    case EndpointKind::None:
      return {};
    case EndpointKind::Central:
      return client.CentralEndpoint(ref.service);
    case EndpointKind::RegionalTemplate:
      return client.RegionalEndpoint(ref.service, "{regionid}");
    case EndpointKind::Home:
      return client.RegionalEndpoint(ref.service, HomeRegion(app));
  }
  return {};
}

DescQueryParam ToParam(const nmsp::ApiCall& call, const sdk::client::Client& client,
                       const AppContext& app) {
  return DescQueryParam{call.pageSize, std::string(call.apiVersion), std::string(call.apiName),
                        ResolveEndpoint(call.endpoint, client, app), ""};
}

std::optional<DescQueryParam> descQueryParams(std::string_view ns,
                                              const sdk::client::Client& client,
                                              const AppContext& app) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  if (row == nullptr || !row->Described()) return std::nullopt;
  return ToParam(row->describe->call, client, app);
}

std::optional<DescQueryParam> regionQueryParams(std::string_view ns,
                                                const sdk::client::Client& client,
                                                const AppContext& app) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  if (row == nullptr || !row->Described() || row->describe->regions != nmsp::RegionSource::kList) {
    return std::nullopt;
  }
  return ToParam(row->describe->regionList.call, client, app);
}

bool InProfileList(const AppContext& app, const char* list, std::string_view value) {
  if (!app.Profile) return false;
  for (const auto& v : app.Profile->List(list)) {
    if (v == value) return true;
  }
  return false;
}

bool IsProfileValue(const AppContext& app, const char* name, std::string_view value) {
  if (!app.Profile) return false;
  const std::string v = app.Profile->Value(name);
  return !v.empty() && v == value;
}

}  // namespace obv::descinfo
