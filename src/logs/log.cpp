/*
 * Builds the process logger on spdlog from a level table, a line layout and a sink that writes
 * straight to a descriptor. A message that passes the level check is handed to spdlog, which has
 * each sink lay it out and write it. Setup picks the sinks from the destination bits, standard
 * output before the file, and returns a failure instead of ending the process.
 */
#include "logs/log.h"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>

#include "logs/stderr_log.h"

namespace obv::logs {
namespace {

// Each level, in the order of Level: its configured name, the writer's level and the name
// shown in lines (panic is written as fatal).
struct LevelRow {
  Level level;
  std::string_view name;
  spdlog::level::level_enum spd;
  std::string_view shown;
};
// Rows stand in the order of Level because RowOf uses the level's number as the index: Error is
// number 2 and the third row.
constexpr LevelRow kLevels[] = {
    {Level::Panic, "Panic", spdlog::level::critical, "FATAL"},
    {Level::Fatal, "Fatal", spdlog::level::critical, "FATAL"},
    {Level::Error, "Error", spdlog::level::err, "ERROR"},
    {Level::Warning, "Warning", spdlog::level::warn, "WARNING"},
    {Level::Info, "Info", spdlog::level::info, "INFO"},
    {Level::Debug, "Debug", spdlog::level::debug, "DEBUG"},
    {Level::Trace, "Trace", spdlog::level::trace, "TRACE"},
};

// Stops the build when a row is missing or out of place, since RowOf would then pick a wrong row
// or read past the table. The size test takes Trace as the last level, so a level added after it
// needs this test changed too.
static_assert([] {
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (static_cast<size_t>(kLevels[i].level) != i) return false;
  }
  return std::size(kLevels) == static_cast<size_t>(Level::Trace) + 1;
}());

const LevelRow& RowOf(Level level) { return kLevels[static_cast<size_t>(level)]; }

spdlog::level::level_enum ToSpd(Level level) { return RowOf(level).spd; }

// Panic and Fatal share the critical level, and both rows show FATAL, so the first match serves
// either. A level without a row shows as INFO.
std::string_view SpdName(spdlog::level::level_enum level) {
  for (const LevelRow& row : kLevels) {
    if (row.spd == level) return row.shown;
  }
  return "INFO";
}

// "%time% %requestId% [%lvl%] %msg%\n" with an empty requestId.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto t = std::chrono::system_clock::to_time_t(msg.time);
    // The remainder within the second: 1234567 ms since the epoch % 1000 gives 567.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}  [{}] ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ms.count()), SpdName(msg.level));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Writes whole lines to a file descriptor; a failed write throws so that the logger reports it
// and the line does not reach the outputs after this one.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // With owned set, the sink closes fd when it is destroyed; the standard streams are passed with
  // false and stay open.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

 protected:
  // base_sink holds its mutex around this call, so a line written in several pieces is not split
  // by another line of the same sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      // write may take fewer bytes than asked: if 60 of 100 are taken, p moves on by 60 and the
      // loop writes the remaining 40.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal came before any byte was written, so the same piece is tried again.
        if (errno == EINTR) continue;
        throw spdlog::spdlog_ex(std::strerror(errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered between lines, so there is nothing to flush.
  void flush_() override {}

 private:
  int fd_;
  bool owned_;
};

std::shared_ptr<Logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks, Level level) {
  auto impl = std::make_shared<spdlog::logger>("obv", sinks.begin(), sinks.end());
  // Each sink needs a formatter of its own, which spdlog obtains through LineFormatter::clone.
  impl->set_formatter(std::make_unique<LineFormatter>());
  impl->set_level(ToSpd(level));
  impl->set_error_handler([](const std::string& err) {
    std::fprintf(stderr, "Failed to write to log, %s\n", err.c_str());
  });
  return std::make_shared<Logger>(std::move(impl), level);
}

}  // namespace

Level ParseLevel(std::string_view name) {
  for (const LevelRow& row : kLevels) {
    if (row.name == name) return row.level;
  }
  return Level::Info;
}

std::string_view LevelName(Level level) { return RowOf(level).shown; }

Logger::Logger(std::shared_ptr<spdlog::logger> impl, Level level)
    : impl_(std::move(impl)), level_(level) {}
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view msg) {
  // Finer than spdlog's own check: at level Panic a Fatal message is dropped here, although both
  // map to critical and spdlog would let it pass.
  if (!Enabled(level)) return;
  impl_->log(ToSpd(level), spdlog::string_view_t(msg.data(), msg.size()));
}

std::string BuildLogFileName(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("obv.log.{:04}-{:02}-{:02}_{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour);
}

std::variant<std::shared_ptr<Logger>, InitFailure> InitLogger(const std::string& log_dir,
                                                              uint32_t log_dest,
                                                              const std::string& log_level) {
  const Level level = ParseLevel(log_level);
  std::vector<spdlog::sink_ptr> sinks;
  if (log_dest & kDestStdout) sinks.push_back(std::make_shared<FdSink>(STDOUT_FILENO, false));
  if (log_dest & kDestFile) {
    if (!log_dir.empty() && log_dir != "." && log_dir != "./") {
      std::error_code ec;
      std::filesystem::create_directories(log_dir, ec);
      if (ec) {
        return InitFailure{
            fmt::format("Fatal create directory fail and will exit with err:mkdir {}: {}\n",
                        log_dir, ec.message()),
            1};
      }
    }
    // The name is chosen once, so the file does not change with the hour, and another start within
    // the same hour appends to the same file.
    const std::string name = BuildLogFileName(std::time(nullptr));
    const std::string path =
        log_dir.empty() ? name : (std::filesystem::path(log_dir) / name).string();
    // Readable by the owner's group at most: log lines name accounts, hosts and receivers.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
      return InitFailure{
          fmt::format("Fatal open log file fail and will exit with err:open {}: {}\n", path,
                      std::strerror(errno)),
          1};
    }
    // A file of an earlier run keeps its mode, less any access for others (never widened).
    struct stat st {};
    // A file at 0644 has a bit set for others and becomes 0644 & 07770 = 0640; one at 0600 is left
    // alone. A failed change of mode does not stop the start.
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
      (void)::fchmod(fd, st.st_mode & 07770);
    }
    // From here on the sink owns fd and closes it.
    sinks.push_back(std::make_shared<FdSink>(fd, true));
  }
  if (sinks.empty()) return std::shared_ptr<Logger>();
  return MakeLogger(std::move(sinks), level);
}

std::shared_ptr<Logger> StderrLogger(const std::string& log_level) {
  return MakeLogger({std::make_shared<FdSink>(STDERR_FILENO, false)}, ParseLevel(log_level));
}

}  // namespace obv::logs
