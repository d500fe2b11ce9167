// Adaptive pacing of the calls of one kind (one account's data export, one describe service):
// the allowed rate grows by a constant step per second of answered calls (additive increase)
// and falls to three quarters on a throttling answer (multiplicative decrease). Without a
// ceiling a pacer starts unlimited and only a throttling answer gives it a rate; with one it
// starts at the ceiling and never goes above it. Paced calls are spaced 1/rate apart (burst 1)
// and served in the order they come.
// Thread-safe: any number of tasks share one pacer; while unlimited, Acquire and Succeeded
// take no lock.
//
//   const auto turn = pacer.Acquire(stop);
//   if (!turn) return;  // stopped while waiting
//   auto r = Call();
//   if (Throttled(r)) pacer.Throttled(*turn); else if (r) pacer.Succeeded();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "utils/global_vars/clock.h"
#include "utils/tools/mutex.h"

namespace obv::tools {

class Pacer {
 public:
  // A throttling answer multiplies the rate by this.
  static constexpr double kDecrease = 0.75;
  // Answered calls raise the rate by this share of the rate before the last decrease per
  // second of calls at the current rate.
  static constexpr double kIncreaseShare = 1.0 / 30;
  // Without a ceiling, a rate this many times the rate before the last decrease is unlimited.
  static constexpr double kUnlimitedAfter = 2;
  // The rate never falls below this (requests per second), nor below the ceiling.
  static constexpr double kMinRate = 0.2;

  // ceiling: requests per second at most; 0 or less: none.
  Pacer(double ceiling, Clock& clock);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Which decrease a call was admitted under: throttling answers of calls admitted before the
  // last decrease do not lower the rate again.
  struct Turn {
    uint64_t epoch = 0;
  };

  // Waits for the next call's turn; nullopt when a stop request on token ended the wait first
  // (the caller then makes the call unpaced or not at all). No wait, no stop: a call that need
  // not wait gets its turn also after a stop.
  std::optional<Turn> Acquire(const std::stop_token& token);
  // A call was answered (not throttled).
  void Succeeded();
  // The call admitted at turn got a throttling answer.
  void Throttled(Turn turn);

  // The allowed rate in requests per second; 0 while unlimited.
  double Rate() const;

 private:
  // The bit of state_ that is set while a rate applies; the other bits count the decreases.
  static constexpr uint64_t kLimited = 1;

  const double ceiling_;
  Clock& clock_;
  // Epoch << 1 | kLimited: read without the lock on the way in, written under it.
  std::atomic<uint64_t> state_;
  // Calls admitted while unlimited: the first throttling answer derives the rate from them.
  std::atomic<uint64_t> admitted_{0};

  mutable Mutex mu_;
  double rate_ ABSL_GUARDED_BY(mu_) = 0;
  double peak_ ABSL_GUARDED_BY(mu_) = 0;  // the rate before the last decrease
  std::chrono::system_clock::time_point next_ ABSL_GUARDED_BY(mu_){};  // the next free slot
  // Since when admitted_ counts: the start, or the last return to unlimited.
  std::chrono::system_clock::time_point count_since_ ABSL_GUARDED_BY(mu_);
  uint64_t count_base_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace obv::tools
