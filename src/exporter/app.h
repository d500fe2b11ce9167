// The process: finds the configuration, starts logging, one collector per credential, serves
// the HTTP endpoints and stops in order on SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "utils/config/obv_conf.h"
#include "utils/http/transport.h"

namespace obv::exporter {

class Endpoints;

// Hooks the binary adds (the profiling endpoints live outside the library).
struct ProcessHooks {
  void (*register_debug)(Endpoints& endpoints) = nullptr;
};

// Runs the whole process; returns the exit status (some paths end the process directly).
// Every cloud and receiver request goes through transport.
int Run(const std::vector<std::string>& args, const ProcessHooks& hooks,
        http::Transport& transport);

// Where a start looks for the configuration, in this order.
inline constexpr const char* kLocalConf = "./configs/product.yml";
inline constexpr const char* kExternalConf = "/home/obv/configs/product.yml";

struct ConfSearch {
  std::string path;                 // the first file whose status can be read; empty: none
  std::vector<std::string> misses;  // one message per place looked at in vain
};
ConfSearch LocateConfFile();

// One configuration per collector: the whole configuration, then one per credential_list entry
// with that entry as credential.
std::vector<config::ObvConf> BuildConfs(const config::ObvConf& conf);

}  // namespace obv::exporter
