#include "metrics/progress/savepoint.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "utils/tools/helpers.h"
#include "utils/tools/mutex.h"

namespace obv::metrics {
namespace {

tools::Mutex& ProgressFileMutex() {
  static tools::Mutex mu;
  return mu;
}

// The members of a progress file's content, when every member is text.
Result<std::map<std::string, std::string>> ParseProgress(const std::string& content) {
  std::map<std::string, std::string> out;
  try {
    const auto j = nlohmann::json::parse(content);
    if (!j.is_object())
      return Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                  " into map[string]string");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) {
        return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                    " into map value of type string");
      }
      out.emplace(it.key(), it->get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return out;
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
  auto content = tools::LogFileReadBytes(path, rt);
  if (!content) {
    log.Error("FetchMetricLast load progress fail err:{}", tools::StringfyError(content.error()));
    return;
  }
  if (content->empty()) return;
  auto members = ParseProgress(*content);
  if (!members) {
    log.Error("FetchMetricLast load progress unmarshal fail err:{}",
              tools::StringfyError(members.error()));
    return;
  }
  for (auto& [k, v] : *members) cursors.Store(k, v);
  log.Info("FetchMetricLast load progress done len:{}", members->size());
}

void SaveProgress(const CursorMap& cursors, const std::string& path, const std::string& identity,
                  const Runtime& rt, SaveMode mode) {
  auto& log = rt.log();
  const std::string own_prefix = "cursor:" + identity + ":";
  // The cursors are read under the file's lock: saves of one collector reach the file in the
  // order of their reads, so a slower save never puts older cursors back.
  tools::MutexLock lock(ProgressFileMutex());
  std::map<std::string, std::string> own;
  cursors.Range([&](std::string_view k, const std::string& v) {
    if (k.starts_with(own_prefix)) own.emplace(k, v);
  });
  if (own.empty()) return;

  // Entries of other collectors stay as the file has them now.
  std::map<std::string, std::string> merged;
  if (auto content = tools::LogFileReadBytes(path, rt); content && !content->empty()) {
    if (auto members = ParseProgress(*content)) merged = std::move(*members);
  }
  for (auto& [k, v] : own) merged[k] = std::move(v);

  std::string text;
  try {
    text = nlohmann::json(merged).dump();
  } catch (const nlohmann::json::exception& e) {
    log.Error("FetchMetricLast marshal savepoint data fail err:{}", tools::OneLine(e.what()));
    return;
  }
  // The log directory exists only when the log goes to a file; the progress file needs it too,
  // or no restart could continue where the process stopped.
  if (const auto dir = std::filesystem::path(path).parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  const Status err = mode == SaveMode::kCheckpoint
                         ? tools::LogFileWriteBytes(path, text, rt)
                         : tools::WriteFileAtomically(path, text, /*sync=*/false);
  if (err) {
    log.Error("FetchMetricLast save progress fail err:{}", tools::StringfyError(err));
    return;
  }
  if (mode == SaveMode::kCheckpoint)
    log.Info("FetchMetricLast save progress done len:{}", own.size());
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
