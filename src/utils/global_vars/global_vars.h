// Process-wide state: the stop flag, the collectors' end reports and the application context.
// gStopFlag is an atomic byte; gStopDone and AppContext are safe to share between tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "logs/log.h"
#include "utils/global_vars/clock.h"

namespace obv {

namespace config {
struct DeploymentProfile;
}

// 0 at start, set to 1 once by the stop routine.
extern std::atomic<uint8_t> gStopFlag;

inline bool StopRequested() { return gStopFlag.load(std::memory_order_relaxed) != 0; }

// Collectors report their end here; the stop routine waits for all of them.
class StopDoneChannel {
 public:
  void Report();
  // Waits until n reports (in total since start) have arrived.
  void WaitFor(size_t n);
  size_t Reports() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t reports_ = 0;
};
extern StopDoneChannel gStopDone;

struct EdgxIspInfoItemCtx {
  std::string City;
  std::string Isp;
};

// Built once at start and read-only afterwards, except for the stop request.
struct AppContext {
  std::string RequestID = "user_local_ver";
  std::shared_ptr<logs::Logger> Logger;
  // Root cancellation: every wait of every collector ends when a stop is requested.
  std::stop_source CxCtx;
  void CxFunc() { CxCtx.request_stop(); }
  std::unordered_map<std::string, EdgxIspInfoItemCtx> LEdgxIspC;
  // Deployment tables of the cloud (built-in or from cloud.profile).
  std::shared_ptr<const config::DeploymentProfile> Profile;
  Clock* clock = &RealClock();

  logs::Logger& log() const { return *Logger; }
};

}  // namespace obv
