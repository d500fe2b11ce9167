// The host of the monitoring service's data API (serverconf.service_endpoint). The pull tasks
// rewrite it once, from an export host to its API host; read and written under its lock by any
// task.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace obv::metrics {

class ServiceEndpoint {
 public:
  explicit ServiceEndpoint(std::string host = {}) : host_(std::move(host)) {}
  std::string Get() const {
    std::lock_guard lock(mu_);
    return host_;
  }
  void Set(std::string host) {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }

 private:
  mutable std::mutex mu_;
  std::string host_;
};

}  // namespace obv::metrics
