#include "utils/tools/unix_time.h"

namespace obv::tools {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(const Clock& clock) { return UnixSeconds(clock.Now()); }

int64_t UnixMillis(const Clock& clock) { return UnixMillis(clock.Now()); }

}  // namespace obv::tools
