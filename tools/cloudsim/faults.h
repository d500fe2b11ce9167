// Fault injection: which knobs apply to an operation, the seeded decision for its n-th
// authenticated request, and the rate limit per account. The decision depends only on (seed,
// operation, n), so a run with the same seed injects the same faults into the same request
// numbers of each operation. Pure functions and a thread-safe rate limit; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloudsim/world.h"
#include "utils/tools/mutex.h"

namespace obv::cloudsim {

struct FaultDecision {
  enum class Kind { None, Throttle, ServerError };
  Kind kind = Kind::None;
  bool malformed = false;  // only with Kind::None: a successful answer's body is cut
  std::chrono::milliseconds delay{0};
};

// The knobs of an operation: "*", then its action, then "service:Action", each over the last.
KnobSet ResolveKnobs(const std::map<std::string, KnobSet>& knobs, std::string_view service,
                     std::string_view action);

FaultDecision DecideFault(const KnobSet& knobs, uint64_t seed, std::string_view op_key, uint64_t n);

// A flag "OP.KNOB=VALUE" (e.g. "BatchExport.throttle=0.1", "*.latency_ms=50") into knobs.
Status ApplyKnobFlag(std::string_view flag, std::map<std::string, KnobSet>& knobs);

// The rate limit of one operation: per account a bucket that holds one second's requests (at
// least one) and refills at the rate. Thread-safe.
class RateLimit {
 public:
  // Whether a request of account at now keeps within rate (requests per second); it then takes
  // its share of the bucket.
  bool Admit(std::string_view account, double rate, TimePoint now);

 private:
  struct Bucket {
    double tokens = 0;
    TimePoint at;
  };
  tools::Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ ABSL_GUARDED_BY(mu_);
};

// Cuts a body so that it is no longer valid JSON or XML.
std::string MalformBody(std::string_view body);

}  // namespace obv::cloudsim
