#include "exporter/stop_signals.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace obv::exporter {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  thread_ = std::thread([this] { Take(); });
}

StopSignals::~StopSignals() {
  {
    tools::MutexLock lock(mu_);
    closing_ = true;
  }
  // Wakes the taking thread: the signal is blocked there, so it waits for its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignals::Loaded() {
  tools::MutexLock lock(mu_);
  loaded_ = true;
}

int StopSignals::WaitForStop() {
  tools::MutexLock lock(mu_);
  while (signal_ == 0) received_.Wait(mu_);
  return signal_;
}

void StopSignals::Take() {
  pthread_setname_np(pthread_self(), "signals");
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    tools::MutexLock lock(mu_);
    if (closing_) return;
    if (!loaded_) {
      const std::string line = fmt::format(
          "Fatal stop signal {} received while loading the configuration, exit with "
          "status {}\n",
          sig == SIGINT ? "SIGINT" : "SIGTERM", 128 + sig);
      // Straight to the descriptor: the loading thread may hold the stream's lock.
      [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      std::_Exit(128 + sig);
    }
    if (signal_ == 0) {
      signal_ = sig;
      received_.NotifyAll();
    }
  }
}

}  // namespace obv::exporter
