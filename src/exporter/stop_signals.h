// SIGINT and SIGTERM of the process, taken by one thread from the very start. While the start
// is loading, a stop signal ends the process at once with one line on standard output and
// status 128 + the signal number: a start held by its input can always be stopped. Once the
// start has loaded, the first stop signal goes to WaitForStop and later ones are absorbed.
// Construct it first thing in the main thread, before any other thread starts (threads inherit
// the blocked signals; one started earlier would take a signal by its default action).
// Loaded and WaitForStop may be called from any task.
#pragma once

#include <signal.h>

#include <thread>

#include "utils/tools/mutex.h"

namespace obv::exporter {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The start has loaded: a stop signal now asks for the orderly stop.
  void Loaded();
  // Blocks until the first stop signal after Loaded; returns its number.
  int WaitForStop();

 private:
  void Take();

  sigset_t signals_{};
  tools::Mutex mu_;
  tools::CondVar received_;
  bool loaded_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  int signal_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace obv::exporter
