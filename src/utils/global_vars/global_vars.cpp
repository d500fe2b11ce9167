/*
 * Counts stop reports under a mutex; each report wakes the waiters, and WaitFor returns once the
 * running total reaches n.
 */
#include "utils/global_vars/global_vars.h"

namespace obv {

std::atomic<uint8_t> gStopFlag{0};
StopDoneChannel gStopDone;

void StopDoneChannel::Report() {
  {
    std::lock_guard lock(mu_);
    ++reports_;
  }
  cv_.notify_all();
}

void StopDoneChannel::WaitFor(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reports_ >= n; });
}

size_t StopDoneChannel::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

}  // namespace obv
