// Region endpoint resolution: the region map of a namespace (region id -> endpoint host, the
// host may be empty) from the service's own region list, from a built-in region table of the
// deployment profile, or none (the namespace is then described once, without region).
// Stateless; safe from any task (each call builds its own map).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client/client.h"
#include "utils/config/deployment_profile.h"
#include "utils/global_vars/runtime.h"

namespace obv::descinfo {

using RegionDomainMap = std::map<std::string, std::string>;

std::optional<RegionDomainMap> getRegionDomainMap(sdk::client::Client& client, std::string_view ns,
                                                  const config::DeploymentProfile& profile,
                                                  const Runtime& rt);

// The region-list answer's body of a namespace with a region list, or nullopt.
std::optional<std::string> fetchDescribeRegions(sdk::client::Client& client, std::string_view ns,
                                                const config::DeploymentProfile& profile,
                                                const Runtime& rt);

// Decodes a region-list answer of ns (a namespace with a region list) into its map; nullopt
// when the body does not decode.
std::optional<RegionDomainMap> decodeRegionList(std::string_view ns, std::string_view body,
                                                const config::DeploymentProfile& profile,
                                                const Runtime& rt);

// The built-in region table of ns ("desc_regions_<ns>" of the profile) with its hosts built;
// nullopt for a namespace without built-in table.
std::optional<RegionDomainMap> builtinRegionDomainMap(const sdk::client::Client& client,
                                                      std::string_view ns,
                                                      const config::DeploymentProfile& profile);

}  // namespace obv::descinfo
