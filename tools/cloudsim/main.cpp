// obv-cloudsim: a local cloud for the exporter's demo, tests and load benchmark.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "cloudsim/cli.h"
#include "cloudsim/server.h"
#include "cloudsim/simulator.h"
#include "cloudsim/world.h"

// Runs the simulator until SIGINT or SIGTERM. It returns 2 for a bad command line, 1 when the
// world cannot be loaded or the server cannot start, and 0 after --help or a stop by signal.
// Diagnostics go to standard error; standard output carries just the usage text or the listening
// line.
int main(int argc, char** argv) {
  using namespace obv::cloudsim;
  auto opts = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "obv-cloudsim: %s\n%s", opts.error().text().c_str(), kUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto world = LoadWorld(opts->world);
  if (!world) {
    std::fprintf(stderr, "obv-cloudsim: %s\n", world.error().text().c_str());
    return 1;
  }
  for (const auto& w : world->warnings)
    std::fprintf(stderr, "obv-cloudsim: warning: %s\n", w.c_str());
  size_t instances = 0;
  for (const auto& a : world->accounts)
    for (const auto& p : a.products) instances += p.instances.size();
  std::fprintf(stderr, "obv-cloudsim: world %s: %zu accounts, %zu instances, %zu namespaces\n",
               opts->world.c_str(), world->accounts.size(), instances, world->namespaces.size());

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before Simulator and HttpServer: a thread started earlier would keep the signals
  // unblocked, and one delivered to it would end the process without server.Stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto shared = std::make_shared<const World>(std::move(*world));
  Simulator sim(shared, opts->sim, obv::RealClock());
  HttpServer server(sim, opts->server);
  auto port = server.Start();
  if (!port) {
    std::fprintf(stderr, "obv-cloudsim: %s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", opts->server.bind.c_str(), *port);
  // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
  // for this line would not see it.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "obv-cloudsim: signal %d, stopping\n", sig);
  server.Stop();
  return 0;
}
