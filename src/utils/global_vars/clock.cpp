/*
 * Provides the process-wide clock over system time, whose sleep ends early on a stop request.
 */
#include "utils/global_vars/clock.h"

#include <condition_variable>

#include "utils/tools/mutex.h"

namespace obv {
namespace {

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token token) override {
    if (token.stop_requested()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    tools::Mutex m;
    std::condition_variable_any cv;
    tools::MutexLock lock(m);
    // The predicate stays false, so only the timeout or a stop ends the wait; the result would be
    // false either way, hence the token is asked instead.
    cv.wait_for(m, token, d, [] { return false; });
    return !token.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static WallClock clock;
  return clock;
}

}  // namespace obv
