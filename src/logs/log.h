// The process logger: one line per event, "<time>  [LEVEL] <message>", to standard output
// and/or an append-only file named after the start hour.
// Thread-safe: any task may log at any time; a line is never interleaved with another.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace spdlog {
class logger;
}

namespace obv::logs {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// "Panic" ... "Trace", compared exactly; anything else is Info.
Level ParseLevel(std::string_view name);
// "PANIC" ... "TRACE".
std::string_view LevelName(Level level);

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl, Level level);
  ~Logger();

  bool Enabled(Level level) const { return level <= level_; }
  void Log(Level level, std::string_view msg);

  template <typename... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    Emit(Level::Error, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warning(fmt::format_string<A...> f, A&&... a) {
    Emit(Level::Warning, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    Emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debug(fmt::format_string<A...> f, A&&... a) {
    Emit(Level::Debug, f, std::forward<A>(a)...);
  }

 private:
  template <typename... A>
  void Emit(Level level, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(level)) return;
    Log(level, fmt::format(f, std::forward<A>(a)...));
  }

  std::shared_ptr<spdlog::logger> impl_;
  Level level_;
};

// Log destination bits.
inline constexpr uint32_t kDestStdout = 1;
inline constexpr uint32_t kDestFile = 2;

// What InitLogger could not do: the message for standard output and the exit status.
struct InitFailure {
  std::string message;
  int exit_status;
};

// The mode a new log file is created with (before the process's file-creation mask).
inline constexpr unsigned kLogFileMode = 0640;

// "obv.log.<YYYY-MM-DD>_<HH>" for the given local time.
std::string BuildLogFileName(std::time_t now);

// Builds the logger. A null logger (no failure) means log_dest selects no output.
// A failure to create the directory or open the file is returned, not acted on.
std::variant<std::shared_ptr<Logger>, InitFailure> InitLogger(const std::string& log_dir,
                                                              uint32_t log_dest,
                                                              const std::string& log_level);

}  // namespace obv::logs
