// Counts a collector's cloud calls in its self-metrics: per service (the first label of the
// host), action and outcome; the calls of a metadata refresher also in the track of its kind.
// Shared by every client of the collector; any task may call it.
#pragma once

#include "sdk/client/call_observer.h"
#include "sdk/client/client.h"
#include "utils/global_vars/clock.h"
#include "utils/selfmon/registry.h"

namespace obv::metrics {

// ok, throttled (a "Throttling" code, 429 or 503), server_error (other 5xx), client_error
// (4xx), transport_error (no answer).
selfmon::CallOutcome OutcomeOf(const sdk::client::CallResult& result);

class CallTracking final : public sdk::client::CallObserver {
 public:
  // kind: the refresher's kind of metadata, or null. The tracks and the clock outlive it.
  CallTracking(selfmon::CollectorTrack& collector, selfmon::RefreshTrack* kind, Clock& clock)
      : collector_(collector), kind_(kind), clock_(clock) {}
  void CallEnded(const sdk::requests::CommonRequest& req, const sdk::client::CallResult& result,
                 std::chrono::nanoseconds took) const override;

 private:
  selfmon::CollectorTrack& collector_;
  selfmon::RefreshTrack* const kind_;
  Clock& clock_;
};

}  // namespace obv::metrics
