/*
 * Sorts the result of a finished cloud call into one outcome and counts it on the collector's
 * track. A client made for a metadata refresher also reports to the track of its kind, with the
 * same outcome, the error text and the time.
 */
#include "metrics/metrics_loader/call_tracking.h"

#include <chrono>

#include "metrics/metrics_loader/api_pacers.h"
#include "utils/tools/unix_time.h"

namespace obv::metrics {

selfmon::CallOutcome OutcomeOf(const sdk::client::CallResult& result) {
  using selfmon::CallOutcome;
  if (result) return CallOutcome::kOk;
  const auto& err = result.error();
  // Throttling must be asked first: a throttled call with status 429 or 503 would otherwise count
  // as a client or server error.
  if (err.Throttled()) return CallOutcome::kThrottled;
  const int status = err.HttpStatus();
  if (status >= 500) return CallOutcome::kServerError;
  if (status >= 400) return CallOutcome::kClientError;
  // Any status below 400 on a failed call lands here.
  return CallOutcome::kTransportError;
}

void CallTracking::CallEnded(const sdk::requests::CommonRequest& req,
                             const sdk::client::CallResult& result,
                             std::chrono::nanoseconds took) const {
  const selfmon::CallOutcome outcome = OutcomeOf(result);
  const std::string_view action = !req.ApiName.empty()       ? std::string_view(req.ApiName)
                                  : !req.PathPattern.empty() ? std::string_view(req.PathPattern)
                                                             : std::string_view("unknown");
  collector_.CallEnded(ServiceOfHost(req.GetDomain()), action, outcome,
                       std::chrono::duration<double>(took).count());
  if (kind_ != nullptr) {
    // A successful call passes an empty error text.
    kind_->CallEnded(outcome, result ? std::string() : result.error().Error(),
                     tools::UnixSeconds(clock_));
  }
}

}  // namespace obv::metrics
