// The progress file "SavePoint.data": cursor key -> cursor, as one JSON object.
// Several collectors share the file: a save replaces only the saving collector's own keys
// (read, merge, write atomically, under one process-wide lock).
#pragma once

#include <atomic>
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

// How a save reaches the disk: a checkpoint is flushed and logged; a quick save (the
// cursors after delivered batches, once a second) is neither.
enum class SaveMode { kCheckpoint, kQuick };

// Writes the cursors of the account identity into the file, keeping the other accounts' entries.
void SaveProgress(const CursorMap& cursors, const std::string& log_dir, const std::string& identity,
                  const Runtime& rt, SaveMode mode);

// Keeps one collector's cursors in the progress file while it runs. Pull tasks report each
// cursor they store (Changed, lock-free); Run writes the cursors at most once a second when
// some changed, so a crash repeats at most the batches of the last second, not those since
// the last checkpoint.
class ProgressWriter {
 public:
  ProgressWriter(const CursorMap& cursors, std::string log_dir, std::string identity, Runtime rt);

  void Changed() { changed_.store(true, std::memory_order_release); }
  // Until a stop is requested: once a second, a quick save when a cursor changed.
  void Run();
  // A flushed save (the periodic checkpoint and the stop).
  void Checkpoint();

 private:
  const CursorMap& cursors_;
  const std::string log_dir_;
  const std::string identity_;
  const Runtime rt_;
  std::atomic<bool> changed_{false};
};

}  // namespace obv::metrics
