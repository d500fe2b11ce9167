// The application context handed to the metadata refreshers: the runtime, the deployment tables
// and the edge-node carrier map. Built once at start and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/runtime.h"

namespace obv {

namespace config {
struct DeploymentProfile;
}

struct AppContext : Runtime {
  edgx::EdgxCarriers LEdgxIspC;
  // Deployment tables of the cloud (built-in or from cloud.profile).
  std::shared_ptr<const config::DeploymentProfile> Profile;
};

}  // namespace obv
