/*
 * Answers the profiling and thread-inspection requests under /debug/pprof/. RegisterPprof ties
 * each path to a handler, which fills the response from /proc, the dynamic linker or the
 * gperftools CPU profiler. All but the CPU profile gather their data and return at once; that one
 * sleeps while samples collect in a temporary file, then sends the file. The handlers share one
 * piece of state, the mutex that keeps two profiles from overlapping.
 */
#include "exporter/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "utils/tools/mutex.h"

namespace obv::exporter {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr int kMaxProfileSeconds = 300;

// Reads to end of file rather than by size, since /proc files report a size of 0. A file that
// cannot be opened gives "", which the callers treat as no data.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void Index(const HttpRequest&, HttpResponse& res) {
  res.Set(
      "/debug/pprof/\n\n"
      "cmdline  the command line of the process, arguments separated by NUL bytes\n"
      "profile  CPU profile in pprof format; ?seconds=N (default 30, at most 300)\n"
      "sym      symbol lookup: POST (or GET ?query) addresses 0xADDR joined by '+'\n"
      "trace    the live threads: one line per thread with id, name, state, CPU time and wait\n",
      kText);
}

void Cmdline(const HttpRequest&, HttpResponse& res) {
  std::string cmd = ReadFile("/proc/self/cmdline");
  // Drops one NUL only, the terminator of the last argument; those between arguments stay in the
  // body.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  res.Set(cmd, kText);
}

// One profile at a time: the profiler is process-wide.
tools::Mutex gProfileMu;

void Profile(const HttpRequest& req, HttpResponse& res, const std::stop_token& stop) {
  int seconds = 30;
  if (req.HasParam("seconds")) {
    try {
      seconds = std::stoi(req.Param("seconds"));
    } catch (...) {
      // Text that is no number, or one too large for int, becomes 0 and so gets the 400 below.
      seconds = 0;
    }
  }
  if (seconds <= 0 || seconds > kMaxProfileSeconds) {
    res.status = 400;
    res.Set(fmt::format("bad seconds parameter (1 to {})\n", kMaxProfileSeconds), kText);
    return;
  }
  // Refuses rather than waits, so a second request is answered at once. The guard below adopts the
  // lock taken here and releases it on every later return.
  if (!gProfileMu.try_lock()) {
    res.status = 500;
    res.Set("a profile is already being recorded\n", kText);
    return;
  }
  tools::MutexLock lock(gProfileMu, std::adopt_lock);
  // A writable array, because mkstemp replaces the X's in place. The profiler opens the file by
  // name, so the descriptor is not needed.
  char path[] = "/tmp/obv-cpu-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    res.Set("cannot create the profile file\n", kText);
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    res.status = 500;
    res.Set("cannot start the CPU profiler\n", kText);
    return;
  }
  // Ends early when the process is stopping or the client has left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested() &&
         !req.stop.stop_requested()) {
    // Sleeping in short steps lets a stop be noticed within about 100 ms instead of after the full
    // duration.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ProfilerFlush();
  // Must come before the file is read: the profile is complete only once the profiler has stopped.
  ProfilerStop();
  std::string data = ReadFile(path);
  ::unlink(path);
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.Set(std::move(data), "application/octet-stream");
}

// Names the symbol dladdr finds for the address, or "" when there is none. A name that does not
// demangle, such as a C function's, is returned as it is.
std::string SymbolOf(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(info.dli_sname);
}

void Sym(const HttpRequest& req, HttpResponse& res) {
  std::string query = req.method == "POST" ? req.body : "";
  if (query.empty()) query = req.query;
  if (query.empty()) {
    // A count above zero tells a pprof client that symbol lookup is available.
    res.Set("num_symbols: 1\n", kText);
    return;
  }
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('+', pos);
    // Without this the last word would leave end at npos, pos would wrap to 0 and the loop would
    // never finish. For "0x10+0x20", pos goes 0, 5, 10 and stops past size 9.
    if (end == std::string::npos) end = query.size();
    const std::string word = query.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    uintptr_t addr = 0;
    try {
      // Base 0 takes the base from the prefix, so 0x addresses are read as hexadecimal.
      addr = static_cast<uintptr_t>(std::stoull(word, nullptr, 0));
    } catch (...) {
      continue;
    }
    const std::string name = SymbolOf(addr);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
  }
  res.Set(out, kText);
}

// One line per thread: "tid=<id> name=<comm> state=<S> cpu=<ms>ms wchan=<kernel wait>
// syscall=<nr>".
void Trace(const HttpRequest&, HttpResponse& res) {
  std::string out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir != nullptr) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      // A thread may exit after being listed; its files then read as "" and its line shows the
      // defaults.
      const std::string comm = Trim(ReadFile(base + "/comm"));
      const std::string stat = ReadFile(base + "/stat");
      // Fields after the parenthesised name: state is the first, utime/stime the 12th/13th.
      std::string state = "?";
      long long cpu_ms = 0;
      // Searches from the end because a thread name may itself contain ')'.
      const auto close = stat.rfind(')');
      if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        std::string w;
        while (fields >> w) f.push_back(w);
        if (!f.empty()) state = f[0];
        if (f.size() > 12 && ticks > 0) {
          // Clock ticks to milliseconds: 150 user and 50 system ticks at 100 per second give 2000
          // ms.
          cpu_ms = (std::stoll(f[11]) + std::stoll(f[12])) * 1000 / ticks;
        }
      }
      std::string wchan = Trim(ReadFile(base + "/wchan"));
      if (wchan.empty() || wchan == "0") wchan = "-";
      std::string syscall = Trim(ReadFile(base + "/syscall"));
      // Keeps the first word, the call number or "running", and drops the arguments and registers.
      syscall = syscall.substr(0, syscall.find(' '));
      if (syscall.empty()) syscall = "-";
      out += fmt::format("tid={} name={} state={} cpu={}ms wchan={} syscall={}\n", e->d_name, comm,
                         state, cpu_ms, wchan, syscall);
    }
    ::closedir(dir);
  }
  res.Set(out, kText);
}

}  // namespace

// Only the profile route passes true, being the one that can block for minutes; it also captures
// the endpoints' stop token, so shutdown ends it as a departing client does.
void RegisterPprof(Endpoints& endpoints) {
  endpoints.AddRoute({"/debug/pprof/cmdline", Cmdline});
  endpoints.AddRoute({"/debug/pprof/profile",
                      [stop = endpoints.stop()](const HttpRequest& req, HttpResponse& res) {
                        Profile(req, res, stop);
                      },
                      true});
  endpoints.AddRoute({"/debug/pprof/sym", Sym});
  endpoints.AddRoute({"/debug/pprof/trace", Trace});
  endpoints.AddRoute({"/debug/pprof/", Index});
}

}  // namespace obv::exporter
