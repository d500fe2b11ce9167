// Rate limiter: `rate` tokens per second, burst 1, blocking take. Thread-safe.
#pragma once

#include <chrono>
#include <stop_token>

#include "utils/global_vars/clock.h"
#include "utils/tools/mutex.h"

namespace obv::tools {

class TokenBucket {
 public:
  TokenBucket(double rate_per_second, Clock& clock);
  // Blocks until a token is available. Returns false if the stop was requested first.
  bool Take(std::stop_token token);

 private:
  std::chrono::nanoseconds interval_;
  Clock& clock_;
  Mutex mu_;
  std::chrono::system_clock::time_point next_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace obv::tools
