// obv-exporter: pulls monitoring data points from the cloud and writes them to a
// Prometheus-compatible receiver. Options: see --help and README.md.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "exporter/app.h"
#include "exporter/check_config.h"
#include "exporter/cli.h"
#include "exporter/pprof.h"
#include "logs/stderr_log.h"
#include "utils/http/transport.h"

int main(int argc, char** argv) {
  namespace ex = obv::exporter;
  std::vector<std::string> args(argv, argv + argc);
  const auto options = ex::ParseArgs(args);
  if (!options) {
    std::cerr << "obv-exporter: " << options.error() << "\n\n" << ex::Usage();
    return ex::kUsageExit;
  }
  switch (options->command) {
    case ex::Command::kHelp:
      std::cout << ex::Usage();
      return 0;
    case ex::Command::kVersion:
      std::cout << ex::VersionLine() << "\n";
      return 0;
    case ex::Command::kCheckConfig: {
      // The loaders' own lines go to standard error; nothing is written to a file.
      obv::Runtime rt;
      rt.Logger = obv::logs::StderrLogger("Warning");
      return ex::CheckConfig(*options, std::cout, std::cerr, rt, obv::http::DefaultTransport());
    }
    case ex::Command::kRun:
      break;
  }
  ex::ProcessHooks hooks;
  hooks.register_debug = &ex::RegisterPprof;
  return ex::Run(args, hooks, obv::http::DefaultTransport());
}
