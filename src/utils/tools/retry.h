// Calling something again after it failed: up to `attempts` calls with pauses on the injected
// clock between them; the first success is returned at once, else the error of the last
// attempt. Each failed attempt says what follows it: the next attempt at once, the pause, the
// throttling pause (followed by the line "<name> throttling error, retry <id>"), or none.
// A stop request on the token ends a pause early and the attempts go on; pass an empty
// std::stop_token for pauses that must run in full. Stateless; any task may call it.
//
//   auto page = tools::CallWithRetry(
//       {.attempts = 3, .pause = 100ms, .throttle_pause = 500ms}, *app.clock, token,
//       [&](int attempt) -> tools::Attempt<std::string> { ... },  // the call: a body
//       [&](std::string& body, int attempt) -> Result<Page> { ... });  // the decode step
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logs/log.h"
#include "utils/global_vars/clock.h"
#include "utils/tools/error.h"

namespace obv::tools {

// The error code of a call refused for the caller's request rate.
inline constexpr std::string_view kThrottlingErrorCode = "Throttling.User";

// Whether a cloud API error is the server's throttling answer. E offers IsServerError() and
// ErrorCode() (the API client's error).
template <typename E>
bool IsThrottling(const E& err) {
  return err.IsServerError() && err.ErrorCode() == kThrottlingErrorCode;
}

// What follows a failed attempt.
enum class AfterFailure {
  kRetry,          // the next attempt at once
  kPause,          // the pause, then the next attempt
  kThrottlePause,  // the throttling pause and its line, then the next attempt
  kGiveUp,         // no further attempt
};

struct AttemptFailure {
  Error err;
  AfterFailure next = AfterFailure::kRetry;
};

// A failed cloud API call: its text; the throttling pause when it was throttled, else
// `otherwise`. E offers Error() too.
template <typename E>
AttemptFailure ApiCallFailure(const E& err, AfterFailure otherwise = AfterFailure::kRetry) {
  return {Error(err.Error()), IsThrottling(err) ? AfterFailure::kThrottlePause : otherwise};
}

// The outcome of one attempt.
template <typename T>
using Attempt = std::expected<T, AttemptFailure>;

struct RetryPolicy {
  int attempts = 3;
  std::chrono::nanoseconds pause{0};
  std::chrono::nanoseconds throttle_pause{0};
  // The pause after attempt n (counted from 1) lasts n times `pause`.
  bool growing_pause = false;
  // Whether the last attempt's failure pauses too before the call gives up.
  bool pause_after_last = true;
  // With a decode step: what follows an answer that does not decode.
  AfterFailure after_decode_failure = AfterFailure::kRetry;
  // The throttling line is written at error level when log is set.
  logs::Logger* log = nullptr;
  std::string name;
  std::string id;
};

// An attempt from a plain result; a failure is followed by `next`.
template <typename T>
Attempt<T> AttemptOf(Result<T> result, AfterFailure next = AfterFailure::kPause) {
  if (result) return std::move(*result);
  return std::unexpected(AttemptFailure{std::move(result.error()), next});
}

namespace retry_internal {
// Pauses after the failed attempt (counted from 0) as the policy and `next` say; false when no
// attempt follows.
bool AfterFailedAttempt(const RetryPolicy& policy, Clock& clock, const std::stop_token& stop,
                        int attempt, AfterFailure next);
}  // namespace retry_internal

// call(int attempt) -> Attempt<T>, attempt counted from 0.
template <typename Call>
auto CallWithRetry(const RetryPolicy& policy, Clock& clock, std::stop_token stop, Call&& call)
    -> Result<typename std::invoke_result_t<Call&, int>::value_type> {
  Error last("no attempt made");
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    auto result = call(attempt);
    if (result) return std::move(*result);
    last = std::move(result.error().err);
    const AfterFailure next = result.error().next;
    if (!retry_internal::AfterFailedAttempt(policy, clock, stop, attempt, next)) break;
  }
  return std::unexpected(std::move(last));
}

// The same with a decode step: call(int attempt) -> Attempt<Raw>, then
// decode(Raw&, int attempt) -> Result<T>; a decode error is followed as
// policy.after_decode_failure says.
template <typename Call, typename Decode>
auto CallWithRetry(const RetryPolicy& policy, Clock& clock, std::stop_token stop, Call&& call,
                   Decode&& decode) {
  using Raw = typename std::invoke_result_t<Call&, int>::value_type;
  using Out = typename std::invoke_result_t<Decode&, Raw&, int>::value_type;
  return CallWithRetry(policy, clock, std::move(stop), [&](int attempt) -> Attempt<Out> {
    auto raw = call(attempt);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto out = decode(*raw, attempt);
    if (!out) {
      return std::unexpected(AttemptFailure{std::move(out.error()), policy.after_decode_failure});
    }
    return std::move(*out);
  });
}

}  // namespace obv::tools
