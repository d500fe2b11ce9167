// One credential's configuration as its collector runs it: the checked configuration, the
// namespace rules and the cache keys. Loaded once at start; read-only afterwards.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics_loader/cache_keys.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/namespace_conf.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::metrics {

struct CollectorConfig {
  config::ObvConf conf;
  config::ObvNamespaceConf rules;
  CacheKeys keys;
};

// Loads a collector's configuration from one credential's configuration (the plain reader's
// values with that credential): the full loader's defaults and checks, the namespace rules and
// the cache keys.
Result<CollectorConfig> LoadConfig(config::ObvConf conf, const Runtime& rt,
                                   const config::DeploymentProfile& profile);

// The account identity: user_id, else the access key id.
std::string getUniqueKeyForUserIdentityMeta(const config::ObvCredential& cred);
std::string getUniqueKeyForUserIdentityData(const config::ObvCredential& cred);
// "cursor:<identity>:<namespace>:<metric>".
std::string BuildKeyMetricCursor(std::string_view identity, std::string_view ns,
                                 std::string_view metric);

}  // namespace obv::metrics
