// Command line of obv-cloudsim. ParseArgs is pure, so that the flags can be tested.
#pragma once

#include <string>
#include <vector>

#include "cloudsim/server.h"
#include "cloudsim/simulator.h"
#include "utils/tools/error.h"

namespace obv::cloudsim {

struct CliOptions {
  std::string world;
  ServerOptions server;
  SimOptions sim;
  bool help = false;
};

// Flags: --world FILE, --port N, --bind ADDR, --seed N, --threads N, --knob OP.KNOB=VALUE
// (repeatable), --access-log, --help. "--flag=value" works too.
Result<CliOptions> ParseArgs(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace obv::cloudsim
