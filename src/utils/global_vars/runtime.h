// What a task uses of its process: the logger, the clock and the stop token of its collector.
// Read-only after start and cheap to copy; the logger and clock outlive every task.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "logs/log.h"
#include "utils/global_vars/clock.h"

namespace obv {

struct Runtime {
  std::shared_ptr<logs::Logger> Logger;
  Clock* clock = &RealClock();
  // Requested once, by the stop routine; every interruptible wait ends at once.
  std::stop_token stop;

  logs::Logger& log() const { return *Logger; }
  bool StopRequested() const { return stop.stop_requested(); }
  // Waits d or until a stop is requested; false when stopped.
  bool Sleep(std::chrono::nanoseconds d) const { return clock->SleepFor(d, stop); }
  // A pause that a stop does not cut short (retry pauses).
  void Pause(std::chrono::nanoseconds d) const { clock->SleepFor(d, std::stop_token()); }
};

}  // namespace obv
