// The built-in per-namespace formatting rules (JSON text): metric-name prefix, value and
// timestamp fields, label exclusions, per-metric help and type.
#pragma once

#include <string_view>

namespace obv::nmsp {

std::string_view BuiltinNamespaceRules();

}  // namespace obv::nmsp
