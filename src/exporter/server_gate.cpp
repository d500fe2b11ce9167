#include "exporter/server_gate.h"

namespace obv::exporter {

bool ServerGate::Serve(const std::function<bool()>& listen) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      done_ = true;
      changed_.notify_all();
      return false;
    }
    serving_ = true;
  }
  const bool served = listen();
  std::lock_guard lock(mu_);
  done_ = true;
  changed_.notify_all();
  return served;
}

bool ServerGate::Stop(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  stopping_ = true;
  bool stopped = false;
  while (!done_) {
    // The server's own stop does nothing until its accept loop runs: ask again until it has
    // taken effect once.
    if (serving_ && !stopped && server_.is_running()) {
      server_.stop();
      stopped = true;
    }
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return done_;
  }
  return true;
}

bool ServerGate::StopRequested() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace obv::exporter
