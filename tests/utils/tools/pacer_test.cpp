#include "utils/tools/pacer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace obv::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Calls spaced `gap` apart on the clock, each answered.
void AnsweredCalls(Pacer& pacer, testing::FakeClock& clock, int n, nanoseconds gap = 0ns) {
  for (int i = 0; i < n; ++i) {
    pacer.Acquire({});
    pacer.Succeeded();
    clock.Advance(gap);
  }
}

// Seconds the clock moved while f ran.
template <typename F>
double SecondsDuring(testing::FakeClock& clock, F&& f) {
  const auto start = clock.Now();
  f();
  return std::chrono::duration<double>(clock.Now() - start).count();
}

TEST(Pacer, WithoutThrottlingNothingWaits) {
  testing::FakeClock clock;
  Pacer pacer(0, clock);
  AnsweredCalls(pacer, clock, 1000);
  AnsweredCalls(pacer, clock, 1000, 1ms);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(pacer.Rate(), 0);
}

TEST(Pacer, TheCeilingSpacesCallsFromTheStart) {
  testing::FakeClock clock;
  Pacer pacer(4, clock);
  AnsweredCalls(pacer, clock, 5);
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{250ms, 250ms, 250ms, 250ms}));
  // Answers never lift the rate above the ceiling; after a throttling answer they bring it
  // back up to it.
  EXPECT_EQ(pacer.Rate(), 4);
  pacer.Throttled(*pacer.Acquire({}));
  EXPECT_DOUBLE_EQ(pacer.Rate(), 4 * Pacer::kDecrease);
  AnsweredCalls(pacer, clock, 200);
  EXPECT_EQ(pacer.Rate(), 4);
}

TEST(Pacer, TheFirstThrottlingAnswerStartsBelowTheRateCallsCameAt) {
  const struct {
    const char* name;
    int calls;
    nanoseconds gap;
    double rate;  // calls per second before the answer
  } cases[] = {
      {"20 calls a second for 3 s", 60, 50ms, 20},
      {"50 calls at once count as one second's", 50, 0ns, 50},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    Pacer pacer(0, clock);
    clock.Advance(c.gap);  // the first call comes one gap after the start
    AnsweredCalls(pacer, clock, c.calls - 1, c.gap);
    pacer.Throttled(*pacer.Acquire({}));
    EXPECT_NEAR(pacer.Rate(), c.rate * Pacer::kDecrease, 1e-9) << c.name;
    // The next calls keep to the new rate.
    const double seconds = SecondsDuring(clock, [&] { AnsweredCalls(pacer, clock, 10); });
    EXPECT_NEAR(seconds, 10 / (c.rate * Pacer::kDecrease), 0.05) << c.name;
  }
}

TEST(Pacer, EachDecreaseCountsOnlyCallsAdmittedAfterThePrevious) {
  testing::FakeClock clock;
  Pacer pacer(8, clock);
  // Three calls in flight get throttled together: one decrease.
  const auto a = *pacer.Acquire({});
  const auto b = *pacer.Acquire({});
  const auto c = *pacer.Acquire({});
  pacer.Throttled(a);
  pacer.Throttled(b);
  pacer.Throttled(c);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 8 * Pacer::kDecrease);
  pacer.Throttled(*pacer.Acquire({}));
  EXPECT_DOUBLE_EQ(pacer.Rate(), 8 * Pacer::kDecrease * Pacer::kDecrease);
  // Throttled without end, the rate stops at the floor.
  for (int i = 0; i < 100; ++i) pacer.Throttled(*pacer.Acquire({}));
  EXPECT_DOUBLE_EQ(pacer.Rate(), Pacer::kMinRate);
}

TEST(Pacer, AnswersRaiseTheRateAdditivelyUntilItIsUnlimitedAgain) {
  testing::FakeClock clock;
  Pacer pacer(0, clock);
  AnsweredCalls(pacer, clock, 9);
  pacer.Throttled(*pacer.Acquire({}));             // ten calls at once: the peak is 10 a second
  const double step = Pacer::kIncreaseShare * 10;  // per second of calls
  double before = pacer.Rate();
  for (int second = 0; second < 5; ++second) {
    // Calls at the allowed rate for about one second.
    const double seconds =
        SecondsDuring(clock, [&] { AnsweredCalls(pacer, clock, static_cast<int>(pacer.Rate())); });
    const double after = pacer.Rate();
    EXPECT_NEAR((after - before) / seconds, step, step * 0.1) << "second " << second;
    before = after;
  }
  // Twice the peak is unlimited: calls no longer wait.
  AnsweredCalls(pacer, clock, 3000);
  EXPECT_EQ(pacer.Rate(), 0);
  const size_t sleeps = clock.Sleeps().size();
  AnsweredCalls(pacer, clock, 100);
  EXPECT_EQ(clock.Sleeps().size(), sleeps);
}

TEST(Pacer, AStopEndsTheWaitAtOnce) {
  testing::FakeClock clock;
  std::stop_source stop;
  clock.OnSleep([&](nanoseconds) { stop.request_stop(); });
  Pacer pacer(1, clock);
  EXPECT_TRUE(pacer.Acquire(stop.get_token()));
  const auto before = clock.Now();
  EXPECT_FALSE(pacer.Acquire(stop.get_token()));  // would wait one second
  EXPECT_EQ(clock.Now(), before);
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{1s}));
  // Stopped already: no wait either.
  EXPECT_FALSE(pacer.Acquire(stop.get_token()));
  EXPECT_EQ(clock.Now(), before);
  // A call that need not wait gets its turn.
  clock.Advance(1h);
  EXPECT_TRUE(pacer.Acquire(stop.get_token()));
}

TEST(Pacer, SharedByManyTasks) {
  testing::FakeClock clock;
  Pacer pacer(0, clock);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto turn = *pacer.Acquire({});
        if ((i + t) % 50 == 0) {
          pacer.Throttled(turn);
        } else {
          pacer.Succeeded();
        }
        EXPECT_TRUE(pacer.Rate() == 0 || pacer.Rate() >= Pacer::kMinRate);
      }
    });
  }
  tasks.clear();
  EXPECT_GT(pacer.Rate(), 0);
}

}  // namespace
}  // namespace obv::tools
