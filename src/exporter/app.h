// The process: finds the configuration, starts logging, one collector per credential, serves
// the HTTP endpoints and stops in order on SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/tools/error.h"

namespace obv::exporter {

class Endpoints;

// Hooks the binary adds (the profiling endpoints live outside the library).
struct ProcessHooks {
  void (*register_debug)(Endpoints& endpoints) = nullptr;
};

// Runs the whole process; returns the exit status (some paths end the process directly).
int Run(const std::vector<std::string>& args, const ProcessHooks& hooks);

// The configuration texts: the whole configuration, then one per credential_list entry with
// that entry as credential. Marshalling failures are logged and skipped.
std::vector<std::string> BuildConfTexts(const config::ObvConf& conf, const AppContext& app);

}  // namespace obv::exporter
