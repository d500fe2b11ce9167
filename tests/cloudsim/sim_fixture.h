// A small world and a simulator on a fake clock for the simulator's tests. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloudsim/simulator.h"
#include "cloudsim/world.h"
#include "sim_client.h"
#include "support/fake_clock.h"

namespace obv::cloudsim::testing {

// The fake clock starts at 2023-11-14T22:13:20Z (1700000000 s).
inline constexpr const char* kTestWorld = R"(
domain: nimbex.example
regions: [rg-central-1, rg-east-1]
accounts:
  - user_id: "100"
    keys:
      - {access_key: AK1, access_secret: secret-1}
      - {access_key: STS.AK2, access_secret: secret-2, security_token: tok-2,
         expires: 2023-11-15T00:00:00Z}
      - {access_key: STS.OLD, access_secret: secret-3, security_token: tok-3,
         expires: 2023-11-14T00:00:00Z}
    resource_groups: [{id: rg-a, name: web}]
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-1, region: rg-central-1, resource_group: rg-a, tags: {env: prod}}
          - {id: i-2, region: rg-east-1, dimensions: {device: [/dev/a, /dev/b]}}
        generate:
          - {count: 3, id_prefix: i-g, digits: 2, regions: [rg-central-1]}
  - user_id: "200"
    keys: [{access_key: AK-OTHER, access_secret: other}]
    products:
      nbx_vmk_dashboard:
        instances: [{id: i-other}]
namespaces:
  nbx_vmk_dashboard:
    metrics:
      - {name: cpu_total, periods: [60, 300], statistics: [Average, Maximum]}
      - {name: disk, periods: [60], statistics: [Average],
         dimensions: [userId, instanceId, device]}
  nbx_memora:
    metrics:
      - {name: CpuUsage, periods: [60], statistics: [Average]}
)";

// Both keys belong to account 100 in kTestWorld. The third field is the security token, empty for
// a permanent key. The token of kSts expires 6400 s after the fake clock starts, so it is valid
// until a test moves the clock that far.
inline const Cred kAk1{"AK1", "secret-1", ""};
inline const Cred kSts{"STS.AK2", "secret-2", "tok-2"};
inline constexpr const char* kMonitorHost = "monitor.nimbex.example";

// The extra text is appended to kTestWorld as it is, so it must begin at column zero with
// top-level keys that kTestWorld does not use yet, for example "services:".
inline std::shared_ptr<const World> TestWorld(const std::string& extra = "") {
  auto w = ParseWorld(std::string(kTestWorld) + extra);
  if (!w) ADD_FAILURE() << w.error().text();
  return std::make_shared<const World>(std::move(*w));
}

// Members are initialised in the order they are declared. sim is built from world and clock, so
// both must stay above it; destruction runs in reverse, so they also outlive it.
struct SimFixture {
  explicit SimFixture(const std::string& extra_yaml = "", SimOptions options = {})
      : world(TestWorld(extra_yaml)), sim(world, std::move(options), clock) {}
  obv::testing::FakeClock clock;
  std::shared_ptr<const World> world;
  Simulator sim;

  // Signs at the fixture's own clock, so the timestamp has no skew and a refusal must have another
  // cause. Tests that need skew or an altered request call SignRpc themselves.
  SimResponse Rpc(const std::string& action, const std::map<std::string, std::string>& params,
                  const Cred& cred = kAk1) {
    return sim.Handle(SignRpc(cred, kMonitorHost, action, params, clock.Now()).request);
  }
  nlohmann::json Stats() const { return nlohmann::json::parse(sim.StatsJson()); }
};

}  // namespace obv::cloudsim::testing
