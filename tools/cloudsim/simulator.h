// The simulator's core, without sockets: Handle() takes one HTTP request and returns the
// answer. It routes by Host header to a service, then by "Action" and "Version" (RPC) or by
// method and path (ROA, object storage) to an operation, checks the signature, injects the
// configured faults and runs the operation. "/_sim/stats" (any host) answers the counters.
//
// Operations are added before the first request; after that Handle() and StatsJson() may be
// called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "cloudsim/faults.h"
#include "cloudsim/operation.h"
#include "cloudsim/world.h"
#include "utils/global_vars/clock.h"

namespace obv::cloudsim {

class MonitorData;

struct SimOptions {
  uint64_t seed = 1;
  std::map<std::string, KnobSet> knobs;  // from the command line, over the world's
};

class Simulator {
 public:
  Simulator(std::shared_ptr<const World> world, SimOptions options, const Clock& clock);
  ~Simulator();

  // Registers an operation (the built-in ones are registered by the constructor). A second
  // operation with the same route replaces the first.
  void AddOperation(Operation op);

  SimResponse Handle(const SimRequest& request);

  // {"seed":..,"operations":{"monitor:BatchExport":{"requests":..,...}},"unrouted":{...}}
  std::string StatsJson() const;

  const World& world() const { return *world_; }
  ServiceKind KindOf(std::string_view service) const;

 private:
  struct Counters {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> signature_failures{0};
    std::atomic<uint64_t> auth_failures{0};
    std::atomic<uint64_t> throttled{0};
    std::atomic<uint64_t> rate_limited{0};  // answered "Throttling.User" beyond the rate limit
    std::atomic<uint64_t> server_errors{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> delayed{0};
    std::atomic<uint64_t> errors{0};  // the operation's own refusals (status >= 400)
    std::atomic<uint64_t> items{0};
    std::atomic<uint64_t> fault_seq{0};  // authenticated requests: the fault decision number
  };
  struct OpEntry {
    Operation op;
    std::string key;
    KnobSet knobs;
    Counters counters;
    RateLimit rate_limit;
  };
  struct HostRoute {
    std::string service;
    ServiceKind kind = ServiceKind::Api;
    std::string region;
  };

  SimResponse Internal(std::string_view path) const;
  SimResponse Dispatch(OpEntry& entry, const SimRequest& req, const HostRoute& route,
                       std::string_view host, std::string_view path, const Params& params,
                       std::string_view request_id);

  std::shared_ptr<const World> world_;
  SimOptions options_;
  const Clock& clock_;
  std::unique_ptr<MonitorData> monitor_;
  std::deque<OpEntry> ops_;
  std::unordered_map<std::string, OpEntry*> routes_;  // route key -> operation
  std::unordered_map<std::string, HostRoute> hosts_;
  Counters unrouted_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace obv::cloudsim
