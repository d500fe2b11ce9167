/*
 * Forwards the namespace check to descinfo, sparing callers its query parameter header.
 */
#include "metrics/obvmetrics/described_namespaces.h"

#include "metrics/descinfo/desc_query_params.h"

namespace obv::obvmetrics {

bool IsDescribedNamespace(std::string_view ns) { return descinfo::IsDescQueryNamespace(ns); }

}  // namespace obv::obvmetrics
