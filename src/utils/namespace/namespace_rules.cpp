/*
 * Hands out the embedded rule text as a view, without parsing it.
 */
#include "utils/namespace/namespace_rules.h"

namespace obv::embedded {
extern const std::string_view kNamespaceRules;
}

namespace obv::nmsp {

std::string_view BuiltinNamespaceRules() { return embedded::kNamespaceRules; }

}  // namespace obv::nmsp
