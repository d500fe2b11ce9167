#include "support/cloudsim.h"

#include <fmt/format.h>
#include <httplib.h>

namespace obv::it {

using namespace std::chrono_literals;

CloudSim::CloudSim(const ScratchDir& dir, const std::string& world_path,
                   std::vector<std::string> flags)
    : port_(FreePort()) {
  ProcessOptions o;
  o.argv = {BinaryPath("obv-cloudsim"), "--world", world_path, "--port", std::to_string(port_)};
  o.argv.insert(o.argv.end(), flags.begin(), flags.end());
  o.cwd = dir.path();
  o.output_path = dir.File(fmt::format("cloudsim-{}.log", port_));
  proc_ = StartServer(o, port_, "/_sim/stats", 30s, "obv-cloudsim");
}

CloudSim::~CloudSim() = default;

std::string CloudSim::ConnectTo() const { return fmt::format("127.0.0.1:{}", port_); }

nlohmann::json CloudSim::Stats() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/_sim/stats");
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

}  // namespace obv::it
