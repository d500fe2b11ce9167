#include "utils/tools/pacer.h"

#include <algorithm>

namespace obv::tools {
namespace {

using namespace std::chrono_literals;

// The shortest time over which the call rate before the first throttling answer is measured:
// calls that all started at once count as one second's calls.
constexpr std::chrono::nanoseconds kShortestMeasure = 1s;

std::chrono::nanoseconds Interval(double rate) {
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
}

}  // namespace

Pacer::Pacer(double ceiling, Clock& clock)
    : ceiling_(std::max(ceiling, 0.0)), clock_(clock), state_(ceiling_ > 0 ? kLimited : 0) {
  MutexLock lock(mu_);
  rate_ = ceiling_;
  peak_ = ceiling_;
  count_since_ = clock_.Now();
}

std::optional<Pacer::Turn> Pacer::Acquire(const std::stop_token& token) {
  const uint64_t state = state_.load(std::memory_order_acquire);
  if ((state & kLimited) == 0) {
    admitted_.fetch_add(1, std::memory_order_relaxed);
    return Turn{state >> 1};
  }
  for (;;) {
    uint64_t epoch;
    std::chrono::nanoseconds wait;
    {
      // Calls take their slots in the order they come, each 1/rate after the one before.
      MutexLock lock(mu_);
      const uint64_t now_state = state_.load(std::memory_order_relaxed);
      epoch = now_state >> 1;
      if ((now_state & kLimited) == 0) {
        admitted_.fetch_add(1, std::memory_order_relaxed);
        return Turn{epoch};
      }
      const auto now = clock_.Now();
      const auto slot = std::max(now, next_);
      next_ = slot + Interval(rate_);
      if (slot <= now) return Turn{epoch};
      wait = slot - now;
    }
    if (!clock_.SleepFor(wait, token)) return std::nullopt;
    // A slot taken before a decrease is void: the call takes a new one at the lower rate.
    const uint64_t after = state_.load(std::memory_order_acquire);
    if ((after >> 1) == epoch || (after & kLimited) == 0) return Turn{after >> 1};
  }
}

void Pacer::Succeeded() {
  if ((state_.load(std::memory_order_relaxed) & kLimited) == 0) return;
  MutexLock lock(mu_);
  if ((state_.load(std::memory_order_relaxed) & kLimited) == 0) return;
  rate_ += kIncreaseShare * peak_ / rate_;
  if (ceiling_ > 0) {
    rate_ = std::min(rate_, ceiling_);
  } else if (rate_ >= kUnlimitedAfter * peak_) {
    rate_ = 0;
    count_since_ = clock_.Now();
    count_base_ = admitted_.load(std::memory_order_relaxed);
    state_.store(state_.load(std::memory_order_relaxed) & ~kLimited, std::memory_order_release);
  }
}

void Pacer::Throttled(Turn turn) {
  MutexLock lock(mu_);
  const uint64_t state = state_.load(std::memory_order_relaxed);
  if (turn.epoch != state >> 1) return;  // admitted before the last decrease
  const double floor = ceiling_ > 0 ? std::min(kMinRate, ceiling_) : kMinRate;
  if ((state & kLimited) == 0) {
    // The first throttling answer: start below the rate the calls came at.
    const auto now = clock_.Now();
    const double seconds = std::chrono::duration<double>(std::max<std::chrono::nanoseconds>(
                                                             now - count_since_, kShortestMeasure))
                               .count();
    const auto calls = admitted_.load(std::memory_order_relaxed) - count_base_;
    rate_ = std::max(static_cast<double>(calls) / seconds, floor);
  }
  peak_ = rate_;
  rate_ = std::max(rate_ * kDecrease, floor);
  // The slots already taken are void; the next call comes one interval of the new rate on.
  next_ = clock_.Now() + Interval(rate_);
  state_.store(((state >> 1) + 1) << 1 | kLimited, std::memory_order_release);
}

double Pacer::Rate() const {
  MutexLock lock(mu_);
  return (state_.load(std::memory_order_relaxed) & kLimited) == 0 ? 0 : rate_;
}

}  // namespace obv::tools
