// The application context handed to the metadata refreshers: the runtime, the deployment tables
// and the edge-node carrier map. Built once at start and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "utils/global_vars/runtime.h"

namespace obv {

namespace config {
struct DeploymentProfile;
}

struct EdgxIspInfoItemCtx {
  std::string City;
  std::string Isp;
};

struct AppContext : Runtime {
  std::unordered_map<std::string, EdgxIspInfoItemCtx> LEdgxIspC;
  // Deployment tables of the cloud (built-in or from cloud.profile).
  std::shared_ptr<const config::DeploymentProfile> Profile;
};

}  // namespace obv
