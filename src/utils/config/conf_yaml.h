// YAML reading and writing of ObvConf. Unknown keys are ignored, missing keys stay empty,
// numbers are accepted for text keys.
#pragma once

#include <string>

#include "utils/config/obv_conf.h"
#include "utils/tools/error.h"

namespace obv::config {

Result<ObvConf> ParseConfYaml(const std::string& text);
Result<std::string> MarshalConfYaml(const ObvConf& conf);

}  // namespace obv::config
