// The cloud simulator (obv-cloudsim) as a child process on a free port, with its statistics.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace obv::it {

class CloudSim {
 public:
  // Starts obv-cloudsim with the world file and extra flags; waits until it listens.
  CloudSim(const ScratchDir& dir, const std::string& world_path,
           std::vector<std::string> flags = {});
  ~CloudSim();

  int port() const { return port_; }
  std::string ConnectTo() const;  // "127.0.0.1:PORT", for cloud.connect_to
  nlohmann::json Stats() const;   // GET /_sim/stats
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace obv::it
