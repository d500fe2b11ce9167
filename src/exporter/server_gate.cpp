#include "exporter/server_gate.h"

namespace obv::exporter {

bool ServerGate::Serve(const std::function<bool()>& listen) {
  {
    tools::MutexLock lock(mu_);
    if (stopping_) {
      done_ = true;
      changed_.NotifyAll();
      return false;
    }
    serving_ = true;
  }
  const bool served = listen();
  tools::MutexLock lock(mu_);
  done_ = true;
  changed_.NotifyAll();
  return served;
}

bool ServerGate::Stop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  tools::MutexLock lock(mu_);
  stopping_ = true;
  bool stopped = false;
  while (!done_) {
    // The server's own stop does nothing until its accept loop runs: ask again until it has
    // taken effect once.
    if (serving_ && !stopped && server_.is_running()) {
      server_.stop();
      stopped = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.WaitUntil(
        mu_, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  }
  return true;
}

bool ServerGate::StopRequested() const {
  tools::MutexLock lock(mu_);
  return stopping_;
}

}  // namespace obv::exporter
