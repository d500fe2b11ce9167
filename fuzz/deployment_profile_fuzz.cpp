// The deployment-profile reader and the edge carrier CSV reader on any text. A profile that
// names a carrier file is left out: the reader would open whatever file it names.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "utils/config/deployment_profile.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"

namespace {

bool NamesCarrierFile(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    return root.IsMap() && root["edgx_isp_csv"] &&
           !root["edgx_isp_csv"].as<std::string>("").empty();
  } catch (const YAML::Exception&) {
    return false;  // the reader fails the same way before reading any file
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  const std::string text(fuzz::Text(data, size));
  if (auto table = edgx::ParseEdgxIspCsv(text)) edgx::CarriersOf(*table);
  if (NamesCarrierFile(text)) return 0;
  config::ParseDeploymentProfile(text, "");
  return 0;
}
