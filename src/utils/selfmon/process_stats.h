// The standard process_* metrics of this process, read from /proc at each scrape.
#pragma once

#include "utils/selfmon/exposition.h"

namespace obv::selfmon {

// Adds process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds; a figure /proc does not
// give is left out.
void AddProcessMetrics(Exposition& out);

}  // namespace obv::selfmon
