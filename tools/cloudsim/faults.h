// Fault injection: which knobs apply to an operation, and the seeded decision for its n-th
// authenticated request. The decision depends only on (seed, operation, n), so a run with the
// same seed injects the same faults into the same request numbers of each operation.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cloudsim/world.h"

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

// Cuts a body so that it is no longer valid JSON or XML.
std::string MalformBody(std::string_view body);

}  // namespace obv::cloudsim
