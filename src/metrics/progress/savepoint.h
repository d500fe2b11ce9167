// The progress file "SavePoint.data": cursor key -> cursor, as one JSON object. Replica 0 of a
// sharded set (and an unsharded process) keeps "SavePoint.data"; replica N keeps
// "SavePoint.N.data", so replicas that share a folder never write one file.
// Several collectors of a process share the file: a save replaces only the saving collector's own
// keys (read, merge, write atomically, under one process-wide lock); the other members are
// copied through as the file has them. A file that cannot be read or parsed is kept aside
// ("<path>.damaged-<UTC time>"), named in one error line, and replaced by the members that parse.
// Restores and saves may run on any task at once; the lock orders them.
#pragma once

#include <atomic>
#include <string>

#include "utils/global_vars/runtime.h"
#include "utils/tools/sharded_map.h"

namespace obv::metrics {

// log_dir + "/SavePoint.data" ("SavePoint.data" for an empty log_dir; no doubled "/");
// "SavePoint.<shard_index>.data" for a shard index above 0.
std::string ProgressFilePath(const std::string& log_dir, int64_t shard_index = 0);

using CursorMap = tools::ShardedMap<std::string, std::string>;

// Loads every member of the file at path into the cursor cache; members that do not parse are
// left out and counted. Problems are logged; nothing throws.
void RestoreProgress(CursorMap& cursors, const std::string& path, const Runtime& rt);

// How a save reaches the disk: a checkpoint is flushed and logged; a quick save (the
// cursors after delivered batches, once a second) is neither.
enum class SaveMode { kCheckpoint, kQuick };

// Writes the cursors of the account identity into the file, keeping the other accounts' entries
// (from the file, or, when it is missing or damaged, as the cursor cache has them).
void SaveProgress(const CursorMap& cursors, const std::string& path, const std::string& identity,
                  const Runtime& rt, SaveMode mode);

// Keeps one collector's cursors in the progress file while it runs. Pull tasks report each
// cursor they store (Changed, lock-free); Run writes the cursors at most once a second when
// some changed, so a crash repeats at most the batches of the last second, not those since
// the last checkpoint.
class ProgressWriter {
 public:
  ProgressWriter(const CursorMap& cursors, std::string path, std::string identity, Runtime rt);

  const std::string& path() const { return path_; }
  void Changed() { changed_.store(true, std::memory_order_release); }
  // Until a stop is requested: once a second, a quick save when a cursor changed.
  void Run();
  // A flushed save (the periodic checkpoint and the stop).
  void Checkpoint();

 private:
  const CursorMap& cursors_;
  const std::string path_;
  const std::string identity_;
  const Runtime rt_;
  std::atomic<bool> changed_{false};
};

}  // namespace obv::metrics
