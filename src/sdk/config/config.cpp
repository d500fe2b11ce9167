/*
 * Builds the default user agent and holds the process-wide debug switch and sink, which live in
 * one object set up from the DEBUG variable on first use. The switch is atomic, so a disabled
 * debug call costs one read, while the sink is guarded by a mutex. DebugLine does not look at the
 * switch itself; Debugf tests it before formatting.
 */
#include "sdk/config/config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "utils/tools/mutex.h"
#include "utils/tools/split.h"

namespace obv::sdk::config {

namespace {

constexpr std::string_view kOsName = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "unknown";
#endif

struct DebugState {
  std::atomic<bool> on{false};
  tools::Mutex mu;
  std::function<void(std::string_view)> sink ABSL_GUARDED_BY(mu);
  DebugState() {
    const char* v = std::getenv("DEBUG");
    on = v != nullptr && ParseDebugEnv(v);
  }
};

// The object is never deleted, so debug lines written while static objects are being destroyed
// still find it.
DebugState& State() {
  static DebugState* state = new DebugState();
  return *state;
}

}  // namespace

const std::string& DefaultUserAgent() {
  static const std::string ua = fmt::format("CorvaneCloud ({}; {}) cpp/{} Core/{}", kOsName, kArch,
                                            __cplusplus, kCoreVersion);
  return ua;
}

bool ParseDebugEnv(std::string_view value) {
  for (std::string_view part : tools::Split(value, ',')) {
    if (part == "sdk") return true;
  }
  return false;
}

bool DebugEnabled() { return State().on.load(std::memory_order_relaxed); }

void SetDebugForTest(bool on, std::function<void(std::string_view)> sink) {
  auto& s = State();
  tools::MutexLock lock(s.mu);
  s.sink = std::move(sink);
  s.on = on;
}

void DebugLine(std::string_view line) {
  auto& s = State();
  tools::MutexLock lock(s.mu);
  if (s.sink) {
    // The sink runs with the mutex held, which keeps lines whole and in order; it must not write a
    // debug line itself.
    s.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace obv::sdk::config
