#include "utils/global_vars/clock.h"

#include <condition_variable>
#include <mutex>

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
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, d, [] { return false; });
    return !token.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static WallClock clock;
  return clock;
}

}  // namespace obv
