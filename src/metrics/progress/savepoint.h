// The progress file "SavePoint.data": cursor key -> cursor, as one JSON object.
// Several collectors share the file: a save replaces only the saving collector's own keys
// (read, merge, write atomically, under one process-wide lock).
#pragma once

#include <string>

#include "utils/global_vars/runtime.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics {

// log_dir + "/SavePoint.data" ("SavePoint.data" for an empty log_dir; no doubled "/").
std::string ProgressFilePath(const std::string& log_dir);

using CursorMap = tools::ShardedMap<std::string, std::string>;

// Loads every member of the file in log_dir into the cursor cache. Problems are logged; nothing
// throws.
void RestoreProgress(CursorMap& cursors, const std::string& log_dir, const Runtime& rt);

// Writes the cursors of the account identity into the file, keeping the other accounts' entries.
void SaveProgress(const CursorMap& cursors, const std::string& log_dir, const std::string& identity,
                  const Runtime& rt);

}  // namespace obv::metrics
