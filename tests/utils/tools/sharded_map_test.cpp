#include "utils/tools/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obv::tools {
namespace {

TEST(ShardedMap, BatchFormsActAsOneCallPerKey) {
  ShardedMap<std::string, int> batched, single;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("key-" + std::to_string(i % 200));  // repeats
  std::vector<PrehashedKey> keys;
  for (const auto& t : texts) keys.emplace_back(t);

  // Each call sees what the earlier calls for its key left: a counter per key, the value seen
  // recorded per position.
  std::vector<int> seen_batched(keys.size(), -1), seen_single(keys.size(), -1);
  batched.UpdateEach(std::span<const PrehashedKey>(keys), [&](size_t i, const int* v) {
    seen_batched[i] = v ? *v : 0;
    return std::optional<int>(v ? *v + 1 : 1);
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    single.Update(keys[i], [&](const int* v) {
      seen_single[i] = v ? *v : 0;
      return std::optional<int>(v ? *v + 1 : 1);
    });
  }
  EXPECT_EQ(seen_batched, seen_single);
  EXPECT_EQ(batched.Size(), 200u);

  // Erasing through the batch form, then loading present and absent keys.
  std::vector<PrehashedKey> erase = {PrehashedKey("key-0"), PrehashedKey("key-1")};
  batched.UpdateEach(std::span<const PrehashedKey>(erase),
                     [](size_t, const int*) { return std::optional<int>(); });
  std::vector<PrehashedKey> probe = {PrehashedKey("key-0"), PrehashedKey("key-150"),
                                     PrehashedKey("nope"), PrehashedKey("key-199")};
  std::vector<int> found(probe.size(), -1);
  batched.LoadEach(std::span<const PrehashedKey>(probe),
                   [&](size_t i, const int& v) { found[i] = v; });
  EXPECT_EQ(found, (std::vector<int>{-1, 1, -1, 1}));
  batched.LoadEach(std::span<const PrehashedKey>(), [](size_t, const int&) { FAIL(); });
}

}  // namespace
}  // namespace obv::tools
