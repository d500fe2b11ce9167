// The namespaces whose instances are described (the keys of the describe query table); their
// series get description labels. Read-only, safe from any task.
#pragma once

#include <string_view>

namespace obv::obvmetrics {

bool IsDescribedNamespace(std::string_view ns);

}  // namespace obv::obvmetrics
