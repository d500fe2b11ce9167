// obv-exporter: pulls monitoring data points from the cloud and writes them to a
// Prometheus-compatible receiver. Takes no options; see README.md.
#include <string>
#include <vector>

#include "exporter/app.h"
#include "exporter/pprof.h"
#include "utils/http/transport.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  obv::exporter::ProcessHooks hooks;
  hooks.register_debug = &obv::exporter::RegisterPprof;
  return obv::exporter::Run(args, hooks, obv::http::DefaultTransport());
}
