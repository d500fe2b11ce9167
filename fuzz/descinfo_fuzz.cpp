// The describe answer decoder and the region-list decoder, then the page and token counts the
// walks take from a decoded answer. Input: the namespace on the first line, the answer's body
// after it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "metrics/descinfo/desc_record.h"
#include "metrics/descinfo/fetch.h"
#include "metrics/descinfo/region_domain.h"
#include "utils/namespace/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  const auto [ns, body] = fuzz::SplitFirstLine(fuzz::Text(data, size));
  Status err;
  const auto rec = descinfo::DecodeDescinfo(ns, body, err);
  fuzz::Check(rec != nullptr || err.has_value(), "a namespace without record is an error");
  if (rec) {
    const int64_t pageSize = nmsp::DescribeOf(ns).call.pageSize;
    descinfo::PageModePageCount(rec->getTotalCount(), pageSize);
    descinfo::TokenModeGoesOn(*rec, rec->nextToken(), "", pageSize, 1);
  }
  descinfo::decodeRegionList(ns, body, fuzz::BuiltinProfile(), fuzz::QuietRuntime());
  return 0;
}
