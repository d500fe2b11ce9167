/*
 * Decides after a failed attempt whether another follows, sleeping first as the policy asks.
 */
#include "utils/tools/retry.h"

namespace obv::tools::retry_internal {

bool AfterFailedAttempt(const RetryPolicy& policy, Clock& clock, const std::stop_token& stop,
                        int attempt, AfterFailure next) {
  if (next == AfterFailure::kGiveUp) return false;
  // attempt counts from 0: with attempts = 3, attempt 2 is the last.
  const bool last = attempt + 1 >= policy.attempts;
  if (last && !policy.pause_after_last) return false;
  if (next == AfterFailure::kPause) {
    // A growing pause of 100 ms lasts 100, 200, then 300 ms.
    const auto factor = policy.growing_pause ? attempt + 1 : 1;
    clock.SleepFor(policy.pause * factor, stop);
  } else if (next == AfterFailure::kThrottlePause) {
    clock.SleepFor(policy.throttle_pause, stop);
    if (policy.log != nullptr) {
      policy.log->Error("{} throttling error, retry {}", policy.name, policy.id);
    }
  }
  return !last;
}

}  // namespace obv::tools::retry_internal
