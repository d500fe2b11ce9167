// Run-time form of the describe calls of the namespace catalogue: a namespace's DescQueryParam
// with its endpoint resolved under the cloud settings, the settings of the deployment profile the
// description fetch reads (home region, skip sets), and the text form of a DescQueryParam.
// Stateless; safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client/client.h"
#include "utils/config/deployment_profile.h"
#include "utils/namespace/catalogue.h"

namespace obv::descinfo {

using nmsp::EndpointKind;
using nmsp::EndpointRef;

// The query parameters of one namespace's describe call.
struct DescQueryParam {
  int64_t pagesize = 0;
  std::string apiver;
  std::string apiname;
  std::string domain;  // endpoint host, a template holding "{regionid}", or empty
  std::string region;
};

// "{pagesize apiver apiname domain region}".
std::string FormatParam(const DescQueryParam& p);

// The home region of the cloud: the profile's "home_region", else its default region.
std::string HomeRegion(const config::DeploymentProfile& profile);

// The host of an endpoint reference under the client's cloud settings; empty for None.
std::string ResolveEndpoint(const EndpointRef& ref, const sdk::client::Client& client,
                            const config::DeploymentProfile& profile);

DescQueryParam ToParam(const nmsp::ApiCall& call, const sdk::client::Client& client,
                       const config::DeploymentProfile& profile);

// The describe call of ns with its endpoint resolved; nullopt when ns is not described.
std::optional<DescQueryParam> descQueryParams(std::string_view ns,
                                              const sdk::client::Client& client,
                                              const config::DeploymentProfile& profile);
// The region-list call of ns with its endpoint resolved; nullopt when ns has no region list.
std::optional<DescQueryParam> regionQueryParams(std::string_view ns,
                                                const sdk::client::Client& client,
                                                const config::DeploymentProfile& profile);

// Names of the deployment profile's entries read by the description fetch.
namespace profile_key {
inline constexpr const char* kHomeRegion = "home_region";                        // values
inline constexpr const char* kVpcFamilySkipRegions = "vpc_family_skip_regions";  // lists
inline constexpr const char* kShardqSkipRegion = "shardq_skip_region";
inline constexpr const char* kRocketmqSkipRegion = "rocketmq_skip_region";
inline constexpr const char* kDescSkipRegions = "desc_skip_regions";
inline constexpr const char* kTarvelSkipRegions = "tarvel_skip_regions";
// tables: "desc_regions_<namespace>", region -> "central", "regional" or a host.
inline constexpr const char* kBuiltinRegionsPrefix = "desc_regions_";
}  // namespace profile_key

// True when the profile's list `list` holds value.
bool InProfileList(const config::DeploymentProfile& profile, const char* list,
                   std::string_view value);
// True when the profile's single setting `name` is set and equals value.
bool IsProfileValue(const config::DeploymentProfile& profile, const char* name,
                    std::string_view value);

}  // namespace obv::descinfo
