// The pacing of one collector's cloud calls: one pacer for the data export ("Cursor" and
// "BatchExport") and one per describe service (the first label of a request's host, e.g. "vpc"
// for "vpc.rg-east-1.<domain>"), each with the configured budget as its ceiling. The collector
// owns it; its pull tasks take their turns of DataPacer(), its refreshers' clients are paced by
// Describe().
// Thread-safe: shared by every client and task of the collector.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "sdk/client/call_pacing.h"
#include "utils/global_vars/clock.h"
#include "utils/tools/mutex.h"
#include "utils/tools/pacer.h"

namespace obv::metrics {

class ApiPacers {
 public:
  // budget: requests per second per kind of call at most; 0 or less: none. A stop requested on
  // stop ends every wait. The clock outlives the pacers.
  ApiPacers(double budget, Clock& clock, std::stop_token stop);
  ApiPacers(const ApiPacers&) = delete;
  ApiPacers& operator=(const ApiPacers&) = delete;

  const sdk::client::CallPacing& Describe() const { return describe_; }

  tools::Pacer& DataPacer() { return data_pacer_; }
  // The pacer of a describe service, made on first use.
  tools::Pacer& DescribePacer(std::string_view service);

 private:
  class DescribePacing final : public sdk::client::CallPacing {
   public:
    explicit DescribePacing(ApiPacers& owner) : owner_(owner) {}
    tools::Pacer* PacerOf(const sdk::requests::CommonRequest& req) const override;
    std::stop_token StopToken() const override { return owner_.stop_; }

   private:
    ApiPacers& owner_;
  };

  const double budget_;
  Clock& clock_;
  const std::stop_token stop_;
  tools::Pacer data_pacer_;
  tools::Mutex mu_;
  std::map<std::string, std::unique_ptr<tools::Pacer>, std::less<>> describe_pacers_
      ABSL_GUARDED_BY(mu_);
  const DescribePacing describe_{*this};
};

// The service of a host: its first label ("vpc" of "vpc.rg-east-1.nimbex.example").
std::string_view ServiceOfHost(std::string_view host);

}  // namespace obv::metrics
