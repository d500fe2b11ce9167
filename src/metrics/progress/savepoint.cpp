#include "metrics/progress/savepoint.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include "metrics/progress/progress_json.h"
#include "utils/tools/atomic_file.h"
#include "utils/tools/helpers.h"
#include "utils/tools/mutex.h"

namespace obv::metrics {
namespace {

tools::Mutex& ProgressFileMutex() {
  static tools::Mutex mu;
  return mu;
}

// The file as read for a restore or a save: its text and the members in it, or why it could not
// be read. Members point into the text, so the object stays where it was made.
struct ProgressFile {
  ProgressFile(const std::string& path, const Runtime& rt) {
    auto read = tools::LogFileReadBytes(path, rt);
    if (!read) {
      unreadable = read.error();
      return;
    }
    content = std::move(*read);
    if (content.capacity() < content.size() + simdjson::SIMDJSON_PADDING)
      content.reserve(content.size() + simdjson::SIMDJSON_PADDING);
    parsed = ReadProgressMembers(content, content.capacity());
  }
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  bool damaged() const { return unreadable || parsed.damaged(); }
  // What is wrong with a damaged file, for its error line.
  std::string Problem() const {
    if (unreadable) return tools::StringfyError(unreadable);
    return fmt::format("{} ({} bad members, {} read)", tools::OneLine(parsed.error), parsed.bad,
                       parsed.members.size());
  }

  Status unreadable;
  std::string content;
  ProgressMembers parsed;
};

// A damaged file is renamed beside itself with the UTC time, never over an earlier one, e.g.
// "SavePoint.data.damaged-20231114T221320Z".
Result<std::string> KeepAside(const std::string& path, const Runtime& rt) {
  const std::time_t t = std::chrono::system_clock::to_time_t(rt.clock->Now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char suffix[40];
  std::strftime(suffix, sizeof suffix, ".damaged-%Y%m%dT%H%M%SZ", &utc);
  return tools::MoveAside(path, suffix);
}

std::string AsideText(const Result<std::string>& aside) {
  return aside ? "; kept aside as " + *aside
               : "; cannot keep it aside: " + tools::StringfyError(aside.error());
}

}  // namespace

std::string ProgressFilePath(const std::string& log_dir, int64_t shard_index) {
  const std::string name =
      shard_index > 0 ? fmt::format("SavePoint.{}.data", shard_index) : "SavePoint.data";
  if (log_dir.empty()) return name;
  if (log_dir.back() == '/') return log_dir + name;
  return log_dir + "/" + name;
}

void RestoreProgress(CursorMap& cursors, const std::string& path, const Runtime& rt) {
  auto& log = rt.log();
  // Under the file's lock: a damaged file is kept aside and replaced once, by the first
  // collector that reads it.
  tools::MutexLock lock(ProgressFileMutex());
  const ProgressFile file(path, rt);
  if (file.unreadable) {
    log.Error("FetchMetricLast load progress fail err:{}{}", file.Problem(),
              AsideText(KeepAside(path, rt)));
    return;
  }
  const auto& members = file.parsed.members;
  if (file.parsed.damaged()) {
    const auto aside = KeepAside(path, rt);
    log.Error("FetchMetricLast load progress unmarshal fail err:{}{}", file.Problem(),
              AsideText(aside));
    // The members that parse take the damaged file's place at once, for the other collectors
    // of the process and for a restart.
    if (aside && !members.empty()) {
      tools::AtomicFile out(path);
      WriteProgressMembers(out, members, {});
      if (auto err = out.Commit(/*sync=*/true))
        log.Error("FetchMetricLast save progress fail err:{}", tools::StringfyError(err));
    }
    if (members.empty()) return;
  } else if (file.content.empty()) {
    return;
  }
  for (const auto& m : members) cursors.Store(std::string(m.key), std::string(m.value));
  log.Info("FetchMetricLast load progress done len:{}", members.size());
}

void SaveProgress(const CursorMap& cursors, const std::string& path, const std::string& identity,
                  const Runtime& rt, SaveMode mode) {
  auto& log = rt.log();
  const std::string own_prefix = "cursor:" + identity + ":";
  // The cursors are read under the file's lock: saves of one collector reach the file in the
  // order of their reads, so a slower save never puts older cursors back.
  tools::MutexLock lock(ProgressFileMutex());
  std::vector<ProgressEntry> entries;
  cursors.Range([&](std::string_view k, const std::string& v) {
    if (k.starts_with(own_prefix)) entries.push_back({std::string(k), v, true});
  });
  if (entries.empty()) return;
  const size_t own = entries.size();

  // Entries of other collectors stay as the file has them now. A file that cannot be read is
  // kept aside first, never replaced; without it (and without a file) the other accounts'
  // cursors as this collector last read them go back in.
  const ProgressFile file(path, rt);
  if (file.damaged()) {
    const auto aside = KeepAside(path, rt);
    if (!aside) {
      log.Error("FetchMetricLast save progress fail err:{}{}", file.Problem(), AsideText(aside));
      return;
    }
    log.Error("FetchMetricLast save progress found a damaged file err:{}{}", file.Problem(),
              AsideText(aside));
  }
  if (file.damaged() || file.content.empty()) {
    cursors.Range([&](std::string_view k, const std::string& v) {
      if (!k.starts_with(own_prefix)) entries.push_back({std::string(k), v, false});
    });
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProgressEntry& a, const ProgressEntry& b) { return a.key < b.key; });

  // The log directory exists only when the log goes to a file; the progress file needs it too,
  // or no restart could continue where the process stopped.
  if (const auto dir = std::filesystem::path(path).parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  tools::AtomicFile out(path);
  WriteProgressMembers(out, file.parsed.members, entries);
  const Status err =
      mode == SaveMode::kCheckpoint ? tools::LogFileCommit(out, rt) : out.Commit(/*sync=*/false);
  if (err) {
    log.Error("FetchMetricLast save progress fail err:{}", tools::StringfyError(err));
    return;
  }
  if (mode == SaveMode::kCheckpoint) log.Info("FetchMetricLast save progress done len:{}", own);
}

ProgressWriter::ProgressWriter(const CursorMap& cursors, std::string path, std::string identity,
                               Runtime rt)
    : cursors_(cursors),
      path_(std::move(path)),
      identity_(std::move(identity)),
      rt_(std::move(rt)) {}

void ProgressWriter::Run() {
  while (rt_.Sleep(std::chrono::seconds(1))) {
    if (changed_.exchange(false, std::memory_order_acq_rel))
      SaveProgress(cursors_, path_, identity_, rt_, SaveMode::kQuick);
  }
}

void ProgressWriter::Checkpoint() {
  changed_.store(false, std::memory_order_release);
  SaveProgress(cursors_, path_, identity_, rt_, SaveMode::kCheckpoint);
}

}  // namespace obv::metrics
