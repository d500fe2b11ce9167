// Time source and interruptible sleep. Injected so that tests drive time without waiting.
// Thread-safe: one clock serves every task.
#pragma once

#include <chrono>
#include <stop_token>

namespace obv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Sleeps for d or until a stop is requested on token. Returns false when stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token token) = 0;
};

// The wall clock; sleeps wake as soon as a stop is requested.
Clock& RealClock();

}  // namespace obv
