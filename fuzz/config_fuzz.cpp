// The configuration reader on any text: the YAML read into the configuration and its checks,
// then what the log lines show of it (the text, or the configuration written back as YAML,
// with the secrets masked).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_secrets.h"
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
    config::MarshalConfYaml(config::MaskSecrets(std::move(*conf)));
  } else if (auto parsed = config::ParseConfYaml(text)) {
    config::MarshalConfYaml(config::MaskSecrets(std::move(*parsed)));
  }
  return 0;
}
