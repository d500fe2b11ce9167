/*
 * Looks up a namespace's catalogue row and hands out its answer form if the row is described and
 * names a record.
 */
#include "metrics/descinfo/descriptors.h"

namespace obv::descinfo {

const NamespaceDescriptor* FindDescriptor(std::string_view ns) {
  const nmsp::Namespace* row = nmsp::FindNamespace(ns);
  if (row == nullptr || !row->Described() || row->describe->answer.record.empty()) return nullptr;
  return &row->describe->answer;
}

}  // namespace obv::descinfo
