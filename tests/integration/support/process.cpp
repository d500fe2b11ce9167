#include "support/process.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace obv::it {

std::unique_ptr<Process> Process::Start(const ProcessOptions& o) {
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child: no signal stays blocked from the parent's threads.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
    for (const auto& name : o.unset_env) ::unsetenv(name.c_str());
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!o.output_path.empty()) {
      const int fd = ::open(o.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return std::unique_ptr<Process>(new Process(pid, o.output_path));
}

Process::~Process() {
  if (Running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  return status_;
}

std::string Process::Output() const { return output_.empty() ? "" : ReadWholeFile(output_); }

namespace {

bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The first local port of outgoing connections (ip_local_port_range), 32768 when unreadable.
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return (in >> first) && first > 0 ? first : 32768;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::vector<int> held;  // the lock files' descriptors, open while the process lives
  std::lock_guard lock(mu);
  const int top = FirstEphemeralPort();
  const int bottom = std::max(1024, top - 12000);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "obv-it-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(
      dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 5000 && top > bottom; ++attempt) {
    const int port = bottom + static_cast<int>(pick() % static_cast<unsigned>(top - bottom));
    const int fd = ::open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && CanBind(port)) {
      held.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free port for a test server");
}

std::unique_ptr<Process> StartServer(const ProcessOptions& options, int port,
                                     const std::string& path, std::chrono::milliseconds timeout,
                                     const std::string& what) {
  auto proc = Process::Start(options);
  const bool up = WaitUntil(
      [&] {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(path);
        return r && r->status == 200;
      },
      timeout);
  if (!up) throw std::runtime_error(what + " did not start: " + proc->Output());
  return proc;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string BinaryPath(const std::string& name) { return std::string(OBV_BINARY_DIR) + "/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(OBV_SOURCE_DIR) + "/" + rel; }

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "obv-it-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (std::getenv("OBV_KEEP_IT_DIRS") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& rel, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Process> LaunchExporter(const ScratchDir& dir, const std::string& run,
                                        std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.argv = {BinaryPath("obv-exporter")};
  o.cwd = dir.File(run);
  o.output_path = dir.File(run + "/exporter.out");
  o.env = std::move(env);
  return Process::Start(o);
}

ExporterRun RunExporter(const ScratchDir& dir, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  std::filesystem::create_directories(dir.File("run"));
  const std::string out = dir.File("run/out.txt");
  const std::string err = dir.File("run/err.txt");
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$OBV_IT_STDERR\"", "sh", BinaryPath("obv-exporter")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.File("run");
  o.env["OBV_IT_STDERR"] = err;
  o.unset_env = {"OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK",
                 "OBV_EXPORTER_LOCAL_TOKEN", "OBV_EXPORTER_LOCAL_REGION"};
  o.output_path = out;
  auto proc = Process::Start(o);
  ExporterRun run;
  run.status = proc->Wait(limit);
  if (!run.status) {
    proc->Signal(SIGKILL);
    proc->Wait(std::chrono::seconds(10));
  }
  run.out = ReadWholeFile(out);
  run.err = ReadWholeFile(err);
  return run;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace obv::it
