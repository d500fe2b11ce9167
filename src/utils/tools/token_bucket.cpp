/*
 * Spaces calls evenly by reserving time slots under a lock.
 */
#include "utils/tools/token_bucket.h"

#include <algorithm>

namespace obv::tools {

// The floor keeps a zero or negative rate from giving an infinite or negative interval.
TokenBucket::TokenBucket(double rate_per_second, Clock& clock)
    : interval_(
          std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::max(rate_per_second, 1e-9)))),
      clock_(clock) {}

bool TokenBucket::Take(std::stop_token token) {
  std::chrono::system_clock::time_point slot;
  {
    // Reserve the next slot; callers then wait outside the lock.
    MutexLock lock(mu_);
    const auto now = clock_.Now();
    // Idle time earns no burst. At 10 per second, two calls at 0 ms get slots 0 and 100 ms.
    slot = std::max(now, next_);
    next_ = slot + interval_;
  }
  const auto wait = slot - clock_.Now();
  if (wait > std::chrono::nanoseconds::zero()) return clock_.SleepFor(wait, token);
  return !token.stop_requested();
}

}  // namespace obv::tools
