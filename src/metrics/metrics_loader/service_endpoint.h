// The host of the monitoring service's data API (serverconf.service_endpoint). The pull tasks
// rewrite it once, from an export host to its API host; read and written under its lock by any
// task.
#pragma once

#include <string>
#include <utility>

#include "utils/tools/mutex.h"

namespace obv::metrics {

class ServiceEndpoint {
 public:
  explicit ServiceEndpoint(std::string host = {}) : host_(std::move(host)) {}
  std::string Get() const {
    tools::MutexLock lock(mu_);
    return host_;
  }
  void Set(std::string host) {
    tools::MutexLock lock(mu_);
    host_ = std::move(host);
  }

 private:
  mutable tools::Mutex mu_;
  std::string host_ ABSL_GUARDED_BY(mu_);
};

}  // namespace obv::metrics
