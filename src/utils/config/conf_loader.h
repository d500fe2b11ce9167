// The two configuration readers: the plain reader (YAML only) and the full loader (environment
// credential, defaults and checks), plus the resource types of the namespace catalogue.
#pragma once

#include <string>

#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::config {

// Plain reader: parses the YAML of a file (is_path) or a text. No defaults, no checks beyond
// those of a safe input (conf_input.h). *unsafe (when given) is set when the input is refused
// as unsafe rather than missing, unreadable or no YAML.
Result<ObvConf> LoadConfigSimple(const std::string& path_or_text, bool is_path,
                                 bool* unsafe = nullptr);

// Full loader on a text: the plain reader, then CompleteObvConf.
Result<ObvConf> LoadObvConfContent(const std::string& text, const Runtime& rt,
                                   const DeploymentProfile& profile);
// Full loader on a file.
Result<ObvConf> LoadObvConf(const std::string& path, const Runtime& rt,
                            const DeploymentProfile& profile);
// Full loader on a parsed configuration: the environment credential, the defaults and the checks.
Result<ObvConf> CompleteObvConf(ObvConf conf, const Runtime& rt, const DeploymentProfile& profile);

struct EnvCredential {
  std::string user_id, access_key, access_secret, token, region;
  bool complete = false;
};
// OBV_EXPORTER_LOCAL_{UID,AK,SK,TOKEN,REGION}; region falls back to default_region.
EnvCredential ReadAkInfoFromEnv(const std::string& default_region);

// The built-in resource-type name of a namespace ("{region}" still in it), or empty.
std::string ResourceTypeOf(const std::string& namespace_name);
// True for the namespaces with a resource type in the catalogue (those whose series may carry
// tags), even an empty one.
bool HasResourceTypeRow(const std::string& namespace_name);

// cloud.default_region, else the deployment profile's default region.
std::string DefaultRegion(const ObvConf& conf, const DeploymentProfile& profile);

}  // namespace obv::config
