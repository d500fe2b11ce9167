// The describe answer decoder and the region-list decoder, then the page and token counts the
// walks take from a decoded answer. Input: the namespace on the first line, the answer's body
// after it. A line that names no described namespace stands for one of them, picked by its
// bytes, so that mutations of the line reach every answer form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "metrics/descinfo/desc_record.h"
#include "metrics/descinfo/descriptors.h"
#include "metrics/descinfo/fetch.h"
#include "metrics/descinfo/region_domain.h"
#include "utils/namespace/catalogue.h"

namespace {

using namespace obv;

const std::vector<std::string_view>& Described() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    for (const auto& row : nmsp::AllNamespaces()) {
      if (descinfo::FindDescriptor(row.name) != nullptr) out.push_back(row.name);
    }
    fuzz::Check(!out.empty(), "the catalogue describes some namespace");
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [ns, body] = fuzz::SplitFirstLine(fuzz::Text(data, size));
  Status err;
  auto rec = descinfo::DecodeDescinfo(ns, body, err);
  if (rec == nullptr) {
    fuzz::Check(err.has_value(), "a namespace without record is an error");
    ns = Described()[std::hash<std::string_view>()(ns) % Described().size()];
    rec = descinfo::DecodeDescinfo(ns, body, err);
  }
  const int64_t pageSize = nmsp::DescribeOf(ns).call.pageSize;
  descinfo::PageModePageCount(rec->getTotalCount(), pageSize);
  descinfo::TokenModeGoesOn(*rec, rec->nextToken(), pageSize, 1);
  descinfo::decodeRegionList(ns, body, fuzz::BuiltinProfile(), fuzz::QuietRuntime());
  return 0;
}
