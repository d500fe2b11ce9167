// Deployment data of the cloud: endpoint hosts, region lists, skip sets, account sets and the
// edge-node carrier table. One built-in profile is compiled in; cloud.profile replaces it.
// Immutable after loading; share it as std::shared_ptr<const DeploymentProfile>.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/tools/error.h"

namespace obv::config {

// A host of the monitoring service's export endpoint and the regular API host it maps to.
struct ExportHostPair {
  std::string name;  // public, vpc or shared
  std::string export_host;
  std::string api_host;
};

struct DeploymentProfile {
  std::string default_region;
  std::vector<ExportHostPair> export_hosts;
  // Named lists: region lists, skip-region sets, account sets, tag skip lists.
  std::map<std::string, std::vector<std::string>> lists;
  // Named tables of text to text (e.g. region to endpoint host).
  std::map<std::string, std::map<std::string, std::string>> tables;
  // Named single settings (e.g. central endpoint hosts).
  std::map<std::string, std::string> values;
  // Edge region id to its carrier row.
  edgx::EdgxIspTable edgx_isp;

  const std::vector<std::string>& List(const std::string& name) const;
  bool InList(const std::string& name, const std::string& value) const;
  const std::map<std::string, std::string>& Table(const std::string& name) const;
  std::string Value(const std::string& name) const;
};

// The compiled-in profile text.
const std::string& BuiltinProfileText();

// Parses a profile. Its edge carrier table is the CSV named by "edgx_isp_csv" (relative paths
// are taken from base_dir), or the built-in table when that key is absent or empty.
Result<std::shared_ptr<const DeploymentProfile>> ParseDeploymentProfile(
    const std::string& text, const std::string& base_dir);
// The built-in profile when path is empty, else the file at path.
Result<std::shared_ptr<const DeploymentProfile>> LoadDeploymentProfile(const std::string& path);

}  // namespace obv::config
