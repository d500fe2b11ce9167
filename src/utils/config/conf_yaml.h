// YAML reading and writing of ObvConf. Unknown keys are ignored, missing keys stay empty,
// numbers are accepted for text keys.
#pragma once

#include <string>

#include "utils/config/obv_conf.h"
#include "utils/tools/error.h"

namespace obv::config {

// Refuses, before converting, a text over the limits of CheckYamlInput; *unsafe (when given)
// tells such a refusal, or a failure while converting, from a text that is no YAML.
Result<ObvConf> ParseConfYaml(const std::string& text, bool* unsafe = nullptr);
Result<std::string> MarshalConfYaml(const ObvConf& conf);

}  // namespace obv::config
