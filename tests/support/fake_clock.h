// A clock for unit tests: time moves only when a task sleeps or the test advances it.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "utils/global_vars/clock.h"
#include "utils/tools/mutex.h"

namespace obv::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))
      : now_(start) {}

  std::chrono::system_clock::time_point Now() const override {
    tools::MutexLock lock(mu_);
    return now_;
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token token) override {
    if (on_sleep_) on_sleep_(d);
    tools::MutexLock lock(mu_);
    sleeps_.push_back(d);
    if (token.stop_requested()) return false;
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    tools::MutexLock lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Runs f at the start of every sleep (before the stop is looked at), on the sleeping task.
  // Set it before the tasks start.
  void OnSleep(std::function<void(std::chrono::nanoseconds)> f) { on_sleep_ = std::move(f); }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    tools::MutexLock lock(mu_);
    return sleeps_;
  }

 private:
  mutable tools::Mutex mu_;
  std::chrono::system_clock::time_point now_ ABSL_GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> sleeps_ ABSL_GUARDED_BY(mu_);
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

}  // namespace obv::testing
