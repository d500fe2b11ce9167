/*
 * Finds the pacer of a describe request by the first label of its host and creates it on the
 * service's first request.
 */
#include "metrics/metrics_loader/api_pacers.h"

namespace obv::metrics {

ApiPacers::ApiPacers(double budget, Clock& clock, std::stop_token stop)
    : budget_(budget), clock_(clock), stop_(std::move(stop)), data_pacer_(budget, clock) {}

tools::Pacer& ApiPacers::DescribePacer(std::string_view service) {
  tools::MutexLock lock(mu_);
  auto it = describe_pacers_.find(service);
  if (it == describe_pacers_.end()) {
    it = describe_pacers_
             .emplace(std::string(service), std::make_unique<tools::Pacer>(budget_, clock_))
             .first;
  }
  // The reference outlives the lock: the map owns each pacer through a pointer and no entry is
  // removed.
  return *it->second;
}

tools::Pacer* ApiPacers::DescribePacing::PacerOf(const sdk::requests::CommonRequest& req) const {
  return &owner_.DescribePacer(ServiceOfHost(req.GetDomain()));
}

// A host without a dot is returned whole.
std::string_view ServiceOfHost(std::string_view host) { return host.substr(0, host.find('.')); }

}  // namespace obv::metrics
