// The tag service's answer decoders: tagged resources and regions, on the same body, then the
// resource ids the tag walk takes from the decoded resources.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "metrics/taginfo/tag_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  const std::string_view body = fuzz::Text(data, size);
  if (auto resources = taginfo::DecodeTagResources(body)) {
    for (const auto& r : resources->entries) {
      taginfo::TagResourceId(r.ResourceARN, "nbx_vmk_dashboard");
      taginfo::TagResourceId(r.ResourceARN, "nbx_bvs");
    }
  }
  taginfo::DecodeTagRegions(body);
  return 0;
}
