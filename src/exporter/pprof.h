// Profiling endpoints under /debug/pprof/: index, cmdline, profile (CPU profile in the pprof
// format), sym (symbol lookup) and trace (the live threads and what each is doing).
#pragma once

#include "exporter/http_endpoints.h"

namespace obv::exporter {

void RegisterPprof(Endpoints& endpoints);

}  // namespace obv::exporter
