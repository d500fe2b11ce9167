// The progress file at scale: 400,000 cursors of 400 accounts (1,000 each), about 130 MB. One
// collector restores the file, then saves its own 1,000 cursors into it again and again, as the
// progress writer does. Counters: time per operation, and the peak resident memory the operation
// adds to the process (high-water mark reset before each one, heap trimmed first).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "logs/log.h"
#include "metrics/progress/savepoint.h"

namespace {

using namespace obv;

constexpr int kAccounts = 400;
constexpr int kCursorsPerAccount = 1000;
constexpr const char* kNamespace = "nbx_vmk_dashboard";

std::string Uid(int account) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "12345678%08d", account);
  return buf;
}

std::string Key(int account, int metric) {
  return "cursor:" + Uid(account) + ":" + kNamespace + ":metric_" + std::to_string(metric);
}

// A cursor text of the length the cloud hands out (Base64 of a small JSON record).
std::string Cursor(int account, int metric, int generation) {
  std::string c = "eyJuYW1lc3BhY2UiOiJuYnhfdm1rX2Rhc2hib2FyZCIsIm1ldHJpYyI6Im1ldHJpY18";
  c += std::to_string(account) + "x" + std::to_string(metric) + "g" + std::to_string(generation);
  while (c.size() < 268) c += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  c.resize(268);
  return c;
}

// Resident and peak resident memory of the process, in bytes.
size_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Trims the heap and resets the high-water mark; returns the resident memory now.
size_t ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS");
}

const Runtime& QuietRuntime() {
  static const Runtime rt = [] {
    auto impl =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    Runtime r;
    r.Logger = std::make_shared<logs::Logger>(std::move(impl), logs::Level::Info);
    return r;
  }();
  return rt;
}

struct ProgressDir {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("obv-progress-" + std::to_string(::getpid())))
          .string();
  std::string path = metrics::ProgressFilePath(dir);

  ProgressDir() {
    std::filesystem::create_directories(dir);
    // Keys in sorted order, as a save writes them.
    std::vector<std::string> keys;
    keys.reserve(kAccounts * kCursorsPerAccount);
    for (int a = 0; a < kAccounts; ++a)
      for (int m = 0; m < kCursorsPerAccount; ++m) keys.push_back(Key(a, m));
    std::sort(keys.begin(), keys.end());
    std::string text = "{";
    for (const auto& k : keys) {
      if (text.size() > 1) text += ',';
      // Each key names its account and metric; the cursor only needs to be distinct.
      text += "\"" + k + "\":\"" +
              Cursor(static_cast<int>(k.size()), static_cast<int>(k.back()), 0) + "\"";
    }
    text += "}";
    std::ofstream(path, std::ios::binary) << text;
  }
  ~ProgressDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Report(benchmark::State& state, size_t peak_growth, const std::string& path) {
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_growth) / (1 << 20);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_RestoreProgress(benchmark::State& state) {
  ProgressDir files;
  size_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    metrics::CursorMap cursors;
    const size_t before = ResetPeak();
    state.ResumeTiming();
    metrics::RestoreProgress(cursors, files.path, QuietRuntime());
    state.PauseTiming();
    peak_growth = std::max(peak_growth, StatusBytes("VmHWM") - before);
    state.ResumeTiming();
    if (cursors.Size() != static_cast<size_t>(kAccounts) * kCursorsPerAccount)
      state.SkipWithError("not every cursor was restored");
  }
  Report(state, peak_growth, files.path);
}
BENCHMARK(BM_RestoreProgress)->Iterations(3)->Unit(benchmark::kMillisecond);

// range(0): 1 for a checkpoint (flushed to the disk and logged), 0 for a quick save.
void BM_SaveProgress(benchmark::State& state) {
  ProgressDir files;
  metrics::CursorMap cursors;
  metrics::RestoreProgress(cursors, files.path, QuietRuntime());
  const int own = 7;
  const auto mode = state.range(0) ? metrics::SaveMode::kCheckpoint : metrics::SaveMode::kQuick;
  size_t peak_growth = 0;
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++generation;
    for (int m = 0; m < kCursorsPerAccount; ++m)
      cursors.Store(Key(own, m), Cursor(own, m, generation));
    const size_t before = ResetPeak();
    state.ResumeTiming();
    metrics::SaveProgress(cursors, files.path, Uid(own), QuietRuntime(), mode);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, StatusBytes("VmHWM") - before);
    state.ResumeTiming();
  }
  Report(state, peak_growth, files.path);
}
BENCHMARK(BM_SaveProgress)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
