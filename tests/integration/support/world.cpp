/*
 * Recomputes simulator values from their inputs alone, so that tests know what to expect.
 */
#include "support/world.h"

#include <chrono>

namespace obv::it {

double SimValue(const std::string& key, const std::string& metric, const std::string& stat,
                int64_t ts_ms, int64_t window_s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : key + "/" + metric + "/" + stat) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  const int64_t slot = ts_ms / 1000 / window_s;
  // A hash part of 9990 and slot 25 give 10015, which wraps to 15 and returns 0.15.
  return static_cast<double>((h % 10000 + static_cast<uint64_t>(slot % 10000)) % 10000) / 100.0;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace obv::it
