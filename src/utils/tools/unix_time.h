// Unix time of a clock's now or of a time point: whole seconds or milliseconds since
// 1970-01-01 UTC, rounded toward zero. Stateless; any task.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/global_vars/clock.h"

namespace obv::tools {

int64_t UnixSeconds(std::chrono::system_clock::time_point t);
int64_t UnixMillis(std::chrono::system_clock::time_point t);
int64_t UnixSeconds(const Clock& clock);
int64_t UnixMillis(const Clock& clock);

}  // namespace obv::tools
