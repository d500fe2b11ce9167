/*
 * Decides which faults a request gets and how many requests an account may send. ResolveKnobs
 * merges the knobs of an operation, and DecideFault hashes seed, operation and request number into
 * a decision, so it keeps no state and concurrent requests cannot change each other's outcome.
 * RateLimit is the part with state: token buckets behind a mutex.
 */
#include "cloudsim/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace obv::cloudsim {

namespace {

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A uniform number in [0, 1) for one knob of one request.
double Uniform(uint64_t seed, uint64_t op, uint64_t n, uint64_t knob) {
  // n * 4 + knob gives each of the draws 0 to 3 its own input, e.g. request 2 uses 8 to 11. A
  // fifth draw needs a larger factor, or it would share its input with the next request.
  const uint64_t x = SplitMix(SplitMix(SplitMix(seed) ^ op) ^ (n * 4 + knob));
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

}  // namespace

KnobSet ResolveKnobs(const std::map<std::string, KnobSet>& knobs, std::string_view service,
                     std::string_view action) {
  KnobSet out;
  for (const auto& key :
       {std::string("*"), std::string(action), std::string(service) + ":" + std::string(action)}) {
    auto it = knobs.find(key);
    if (it != knobs.end()) out = it->second.Over(out);
  }
  return out;
}

FaultDecision DecideFault(const KnobSet& k, uint64_t seed, std::string_view op_key, uint64_t n) {
  FaultDecision d;
  const uint64_t op = Fnv1a(op_key);
  // A later fault is drawn only if the earlier ones missed: with throttle 0.1 and error_5xx 0.2,
  // about 0.9 * 0.2 = 18% of the requests get a server error. The value_or test also guards the
  // dereference of an unset knob.
  if (k.throttle.value_or(0) > 0 && Uniform(seed, op, n, 0) < *k.throttle)
    d.kind = FaultDecision::Kind::Throttle;
  else if (k.error_5xx.value_or(0) > 0 && Uniform(seed, op, n, 1) < *k.error_5xx)
    d.kind = FaultDecision::Kind::ServerError;
  else if (k.malformed.value_or(0) > 0 && Uniform(seed, op, n, 2) < *k.malformed)
    d.malformed = true;
  int64_t ms = k.latency_ms.value_or(0);
  // The + 1 makes the full jitter reachable, since the draw stays below 1: with a jitter of 10,
  // 0.95 * 11 = 10.45 is cut to 10.
  if (k.latency_jitter_ms.value_or(0) > 0)
    ms += static_cast<int64_t>(Uniform(seed, op, n, 3) *
                               static_cast<double>(*k.latency_jitter_ms + 1));
  d.delay = std::chrono::milliseconds(ms);
  return d;
}

Status ApplyKnobFlag(std::string_view flag, std::map<std::string, KnobSet>& knobs) {
  const size_t eq = flag.find('=');
  // Looks for the dot before the '=' only, so the one in a value like 0.1 is not taken for the
  // separator.
  const size_t dot = flag.substr(0, eq).rfind('.');
  if (eq == std::string_view::npos || dot == std::string_view::npos || dot == 0)
    return Error(fmt::format("--knob {}: expected OPERATION.KNOB=VALUE", flag));
  const std::string op(flag.substr(0, dot));
  const std::string_view name = flag.substr(dot + 1, eq - dot - 1);
  const std::string_view value = flag.substr(eq + 1);
  auto& set = knobs[op];
  if (name == "throttle" || name == "error_5xx" || name == "malformed") {
    double d = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    // The range test is negated so that NaN, which from_chars accepts, fails it too.
    if (ec != std::errc() || p != value.data() + value.size() || !(d >= 0 && d <= 1))
      return Error(fmt::format("--knob {}: a ratio between 0 and 1 is needed", flag));
    (name == "throttle" ? set.throttle : name == "error_5xx" ? set.error_5xx : set.malformed) = d;
    return std::nullopt;
  }
  if (name == "latency_ms" || name == "latency_jitter_ms") {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || v < 0)
      return Error(fmt::format("--knob {}: a number of milliseconds is needed", flag));
    (name == "latency_ms" ? set.latency_ms : set.latency_jitter_ms) = v;
    return std::nullopt;
  }
  if (name == "rate_limit") {
    double d = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (ec != std::errc() || p != value.data() + value.size() || !(d >= 0))
      return Error(fmt::format("--knob {}: a number of requests per second is needed", flag));
    set.rate_limit = d;
    return std::nullopt;
  }
  return Error(
      fmt::format("--knob {}: unknown knob \"{}\" (throttle, error_5xx, malformed, latency_ms, "
                  "latency_jitter_ms, rate_limit)",
                  flag, name));
}

bool RateLimit::Admit(std::string_view account, double rate, TimePoint now) {
  // With a rate below 1, say 0.5, a bucket of that size could never hold the whole token a request
  // costs.
  const double capacity = std::max(rate, 1.0);
  tools::MutexLock lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(std::string(account), Bucket{capacity, now});
  Bucket& b = it->second;
  // A now that is not later than the last refill adds nothing and leaves b.at alone, so no span of
  // time is credited twice.
  if (!fresh && now > b.at) {
    b.tokens =
        std::min(capacity, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string MalformBody(std::string_view body) {
  // A proper prefix of a JSON object or an XML document is never complete.
  if (body.size() < 2) return "{";
  return std::string(body.substr(0, body.size() / 2));
}

}  // namespace obv::cloudsim
