/*
 * Drives CallWithRetry with scripted attempts on a fake clock, so that pauses are recorded and
 * compared instead of waited for. Each failed attempt carries an error and an AfterFailure step,
 * and the policy turns that step into a pause, an immediate retry or the end. Further tests cover
 * the throttling log line, a stop request, the optional decode step after a successful call, and
 * how API errors are sorted into throttling and others.
 */
#include "utils/tools/retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_app.h"

namespace obv::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Attempt n fails with "fail n" and the n-th step, or succeeds with n once the steps run out.
Attempt<int> Scripted(const std::vector<AfterFailure>& steps, int attempt) {
  // With two steps, attempts 0 and 1 fail with "fail 0" and "fail 1", and attempt 2 returns 2. The
  // value thus tells which attempt succeeded.
  if (attempt < static_cast<int>(steps.size())) {
    return std::unexpected(
        AttemptFailure{Error("fail " + std::to_string(attempt)), steps[attempt]});
  }
  return attempt;
}

TEST(CallWithRetry, AttemptsAndPauses) {
  using enum AfterFailure;
  // The two pauses differ in length so that the recorded sleeps show which one was taken.
  const RetryPolicy fixed{.attempts = 3, .pause = 100ms, .throttle_pause = 500ms};
  RetryPolicy no_last_pause = fixed;
  no_last_pause.pause_after_last = false;
  // The pause grows by its base each time: 1s after the first failure, 2s after the second, 3s
  // after the third.
  const RetryPolicy growing{.attempts = 3, .pause = 1s, .growing_pause = true};
  RetryPolicy growing_no_last = growing;
  growing_no_last.pause_after_last = false;
  const RetryPolicy two{.attempts = 2, .pause = 1s};
  // A kRetry step adds no sleep: kThrottlePause, kPause, kRetry gives just 500ms and 100ms. With
  // zero attempts the callback never runs, and the error is the fixed text "no attempt made".
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<AfterFailure> steps;
    std::optional<int> value;  // none: the call fails with the last attempt's error
    const char* err;
    int calls;
    std::vector<nanoseconds> sleeps;
  } cases[] = {
      {"first success at once", fixed, {}, 0, "", 1, {}},
      {"each failure its own pause",
       fixed,
       {kThrottlePause, kPause, kRetry},
       std::nullopt,
       "fail 2",
       3,
       {500ms, 100ms}},
      {"success after pauses", fixed, {kPause, kThrottlePause}, 2, "", 3, {100ms, 500ms}},
      {"the last failure pauses too",
       fixed,
       {kPause, kPause, kThrottlePause},
       std::nullopt,
       "fail 2",
       3,
       {100ms, 100ms, 500ms}},
      {"or not",
       no_last_pause,
       {kPause, kPause, kThrottlePause},
       std::nullopt,
       "fail 2",
       3,
       {100ms, 100ms}},
      {"give up at once", fixed, {kPause, kGiveUp}, std::nullopt, "fail 1", 2, {100ms}},
      {"growing pauses",
       growing,
       {kPause, kPause, kPause},
       std::nullopt,
       "fail 2",
       3,
       {1s, 2s, 3s}},
      {"growing, none after the last",
       growing_no_last,
       {kPause, kPause, kPause},
       std::nullopt,
       "fail 2",
       3,
       {1s, 2s}},
      {"two attempts", two, {kPause, kPause}, std::nullopt, "fail 1", 2, {1s, 1s}},
      {"no attempt", RetryPolicy{.attempts = 0}, {}, std::nullopt, "no attempt made", 0, {}},
  };
  for (const auto& c : cases) {
    // A new clock for each case, because Sleeps() is compared as a whole and must not hold pauses
    // of the case before.
    testing::FakeClock clock;
    std::vector<int> seen;
    auto r = CallWithRetry(c.policy, clock, std::stop_token(), [&](int attempt) {
      seen.push_back(attempt);
      return Scripted(c.steps, attempt);
    });
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, *c.value) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
    // Attempts are numbered from 0 without gaps, so three calls must have seen 0, 1, 2.
    std::vector<int> want_seen;
    for (int i = 0; i < c.calls; ++i) want_seen.push_back(i);
    EXPECT_EQ(seen, want_seen) << c.name;
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.name;
  }
}

// Attempt 0 is throttled, attempt 1 fails with a plain pause and attempt 2 succeeds. One line in
// the log therefore shows that the plain pause writes nothing.
TEST(CallWithRetry, ThrottlingLineFollowsEachThrottlingPause) {
  testing::TestApp t;
  const RetryPolicy policy{.attempts = 3,
                           .pause = 100ms,
                           .throttle_pause = 500ms,
                           .log = &t.app().log(),
                           .name = "fetchThings",
                           .id = "id:q-1"};
  auto r = CallWithRetry(policy, t.clock(), std::stop_token(), [](int attempt) {
    return Scripted({AfterFailure::kThrottlePause, AfterFailure::kPause}, attempt);
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(t.Lines(),
            std::vector<std::string>{"ERROR fetchThings throttling error, retry id:q-1"});

  // Without a logger the pause is the same and nothing is written.
  testing::TestApp quiet;
  // The copy keeps the name and id and drops only the logger, so the silence below comes from that
  // alone.
  RetryPolicy silent = policy;
  silent.log = nullptr;
  r = CallWithRetry(silent, quiet.clock(), std::stop_token(),
                    [](int attempt) { return Scripted({AfterFailure::kThrottlePause}, attempt); });
  EXPECT_EQ(quiet.clock().Sleeps(), std::vector<nanoseconds>{500ms});
  EXPECT_TRUE(quiet.Lines().empty());
}

// The stop is requested before the first attempt, yet all three are made. A caller that wants to
// end early on a stop can't leave that to CallWithRetry; its callback has to return kGiveUp.
TEST(CallWithRetry, AStopEndsThePausesButNotTheAttempts) {
  std::stop_source stop;
  stop.request_stop();
  testing::FakeClock clock;
  const auto start = clock.Now();
  int calls = 0;
  auto r = CallWithRetry(RetryPolicy{.attempts = 3, .pause = 1s}, clock, stop.get_token(),
                         [&](int attempt) {
                           ++calls;
                           return Scripted({AfterFailure::kPause, AfterFailure::kPause}, attempt);
                         });
  // The value is the number of the attempt that succeeded, so 2 means the third; -1 would stand
  // for a failure.
  EXPECT_EQ(r.value_or(-1), 2);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Now(), start);  // both pauses ended at once
}

// The first callback fetches a body and the second decodes it. Both share the same three attempts:
// a body that fails to decode uses one up, just like a failed call.
TEST(CallWithRetry, DecodeStep) {
  using enum AfterFailure;
  struct Case {
    const char* name;
    AfterFailure after_decode_failure;
    // A list may be shorter than the three attempts only if the case ends earlier, since at()
    // throws past its end. In the kGiveUp case the unused "9" would turn the result into a success
    // if it were asked for.
    std::vector<const char*> bodies;  // per attempt; nullptr: the call fails (pause)
    const char* want;                 // decoded value, or the error text
    bool ok;
    std::vector<int> decoded;  // the attempts whose bodies were decoded
  } cases[] = {
      {"decoded at once", kRetry, {"7"}, "7", true, {0}},
      {"a failed call is not decoded", kRetry, {nullptr, "8"}, "8", true, {1}},
      {"a bad body is asked again", kRetry, {"x", "9"}, "9", true, {0, 1}},
      {"or given up", kGiveUp, {"x", "9"}, "bad body x at 0", false, {0}},
      {"the last error wins", kRetry, {"x", nullptr, "y"}, "bad body y at 2", false, {0, 2}},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    std::vector<int> decoded;
    const RetryPolicy policy{
        .attempts = 3, .pause = 100ms, .after_decode_failure = c.after_decode_failure};
    auto r = CallWithRetry(
        policy, clock, std::stop_token(),
        [&](int attempt) -> Attempt<std::string> {
          const char* body = c.bodies.at(attempt);
          if (body == nullptr) return std::unexpected(AttemptFailure{Error("down"), kPause});
          return std::string(body);
        },
        [&](std::string& body, int attempt) -> Result<std::string> {
          // Noted before the check, so attempts with a bad body are listed too; those whose call
          // failed are not.
          decoded.push_back(attempt);
          // A body counts as bad once it holds a character other than a digit.
          if (body.find_first_not_of("0123456789") != std::string::npos) {
            return Fail("bad body " + body + " at " + std::to_string(attempt));
          }
          return body;
        });
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // One column serves both outcomes: the decoded value on success, the error text otherwise.
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.name;
    EXPECT_EQ(decoded, c.decoded) << c.name;
  }
}

TEST(IsThrottling, OnlyTheServersThrottlingCode) {
  // IsThrottling and ApiCallFailure accept this local type, so they depend on its methods and not
  // on a common base class.
  struct FakeError {
    bool server;
    std::string code;
    bool IsServerError() const { return server; }
    const std::string& ErrorCode() const { return code; }
    std::string Error() const { return "E:" + code; }
  };
  // Both conditions must hold, a server error and exactly this code; another suffix or lower case
  // is not enough.
  EXPECT_TRUE(IsThrottling(FakeError{true, "Throttling.User"}));
  EXPECT_FALSE(IsThrottling(FakeError{false, "Throttling.User"}));  // a client-side error
  EXPECT_FALSE(IsThrottling(FakeError{true, "Throttling.Api"}));
  EXPECT_FALSE(IsThrottling(FakeError{true, "throttling.user"}));

  // The failure takes its text from Error(), not from the bare code, hence the "E:" in front.
  const AttemptFailure throttled = ApiCallFailure(FakeError{true, "Throttling.User"});
  EXPECT_EQ(throttled.next, AfterFailure::kThrottlePause);
  EXPECT_EQ(throttled.err.text(), "E:Throttling.User");
  // For a code that is not throttling, the step passed as second argument is the one taken.
  EXPECT_EQ(ApiCallFailure(FakeError{true, "Other"}, AfterFailure::kPause).next,
            AfterFailure::kPause);
}

}  // namespace
}  // namespace obv::tools
