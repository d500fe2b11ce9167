// The HTTP server's start and stop, whichever comes first: a stop requested before the server
// listens holds (the server then never listens), and one requested while it is about to
// listen waits until it does and ends it. One thread serves, another stops.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>

#include "utils/tools/mutex.h"

namespace obv::exporter {

class ServerGate {
 public:
  explicit ServerGate(httplib::Server& server) : server_(server) {}

  // Runs listen (which binds and serves server until it is stopped) unless a stop came first;
  // returns what listen returned, false when it did not run.
  bool Serve(const std::function<bool()>& listen);
  // Ends serving, whether the server listens already, is about to or never will. True when
  // Serve has returned (or will not run listen) within timeout.
  bool Stop(std::chrono::milliseconds timeout);
  bool StopRequested() const;

 private:
  httplib::Server& server_;
  mutable tools::Mutex mu_;
  tools::CondVar changed_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;  // a stop was requested
  bool serving_ ABSL_GUARDED_BY(mu_) = false;   // listen was called
  bool done_ ABSL_GUARDED_BY(mu_) = false;      // Serve has returned or will not listen
};

}  // namespace obv::exporter
