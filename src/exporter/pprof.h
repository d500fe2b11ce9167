// Profiling endpoints under /debug/pprof/: index, cmdline, profile (CPU profile in the pprof
// format), sym (symbol lookup) and trace (the live threads and what each is doing). A profile
// lasts ?seconds=N (default 30, at most 300) on a thread of its own, and ends early when its
// client leaves or the process stops.
#pragma once

#include "exporter/http_endpoints.h"

namespace obv::exporter {

void RegisterPprof(Endpoints& endpoints);

}  // namespace obv::exporter
