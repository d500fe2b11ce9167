// The configuration reader on any text: the YAML read into the configuration and its checks,
// then what the collector logs of it (the configuration written back as YAML, secrets masked).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_yaml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The credential of the environment would stand in for the file's.
  for (const char* v : {"OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK",
                        "OBV_EXPORTER_LOCAL_TOKEN", "OBV_EXPORTER_LOCAL_REGION"}) {
    unsetenv(v);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  const std::string text(fuzz::Text(data, size));
  config::MaskConfSecrets(text);
  auto conf = config::LoadObvConfContent(text, fuzz::QuietRuntime(), fuzz::BuiltinProfile());
  if (conf) {
    if (auto yaml = config::MarshalConfYaml(*conf)) config::MaskConfSecrets(*yaml);
  } else if (auto parsed = config::ParseConfYaml(text)) {
    config::MarshalConfYaml(*parsed);
  }
  return 0;
}
