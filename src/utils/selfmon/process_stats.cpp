/*
 * Reads the kernel's /proc files and adds what they give to an Exposition. CPU, memory and start
 * time come from one stat line, the descriptor count from a directory listing and the limit from a
 * table. These three sources are handled apart, so one that cannot be read costs only its own
 * figures.
 */
#include "utils/selfmon/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace obv::selfmon {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds since the Unix epoch at which the machine booted ("btime" of /proc/stat).
double BootTime() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Skips the remaining numbers of the line, so the next word read is a line's key.
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

void AddProcessMetrics(Exposition& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command name, which is in parentheses and may hold
  // blanks; field 3 (state) comes first.
  const std::string stat = ReadFile("/proc/self/stat");
  // The last closing parenthesis is the one wanted, as the name itself may contain one.
  if (const size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 1));
    // Three placeholders make the index equal the field number: the state lands in f[3].
    std::vector<std::string> f{"", "", ""};  // fields 1 to 3 by number
    std::string v;
    while (in >> v) f.push_back(v);
    if (f.size() > 24) {
      try {
        // All five figures are parsed before the first is added, so a bad one leaves out the whole
        // group.
        const double utime = std::stod(f[14]), stime = std::stod(f[15]);
        const double start = std::stod(f[22]), vsize = std::stod(f[23]), rss = std::stod(f[24]);
        out.Add("process_cpu_seconds_total", Type::kCounter,
                "Total user and system CPU time spent in seconds.", {}, (utime + stime) / ticks);
        out.Add("process_virtual_memory_bytes", Type::kGauge, "Virtual memory size in bytes.", {},
                vsize);
        // The kernel gives this figure in pages, but the virtual size in bytes.
        out.Add("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.", {},
                rss * page);
        if (const double boot = BootTime(); boot >= 0) {
          // The start field counts ticks since boot: boot 1000 and start 500 at 100 ticks a second
          // give 1005.
          out.Add("process_start_time_seconds", Type::kGauge,
                  "Start time of the process since unix epoch in seconds.", {},
                  boot + start / ticks);
        }
      } catch (const std::exception&) {
        // An unexpected layout: the figures are left out.
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The listing includes the descriptor that opendir itself holds, which is taken off: 11
    // entries mean 10.
    out.Add("process_open_fds", Type::kGauge, "Number of open file descriptors.", {}, n - 1);
  }
  std::istringstream limits(ReadFile("/proc/self/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of the matched title; the soft limit is the first word after it.
    std::istringstream in(line.substr(14));
    std::string soft;
    if (in >> soft && soft != "unlimited") {
      try {
        out.Add("process_max_fds", Type::kGauge, "Maximum number of open file descriptors.", {},
                std::stod(soft));
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace obv::selfmon
