// The progress file "SavePoint.data": cursor key -> cursor, as one JSON object.
// Several collectors share the file: a save replaces only the saving collector's own keys
// (read, merge, write atomically, under one process-wide lock).
#pragma once

#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "utils/global_vars/global_vars.h"

namespace obv::metrics {

// log_dir + "/SavePoint.data" ("SavePoint.data" for an empty log_dir; no doubled "/").
std::string ProgressFilePath(const std::string& log_dir);

// Loads every member of the file into the cursor cache. Problems are logged; nothing throws.
void RestoreProgress(MetricContext& mc, const AppContext& app);

// Writes this collector's cursors into the file, keeping the other accounts' entries.
void SaveProgress(MetricContext& mc, const AppContext& app);

}  // namespace obv::metrics
