// Child processes for integration tests: start with a working folder, environment and a file
// that collects standard output and error; signal; wait with a limit. A process still running
// when its object is destroyed is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obv::it {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;  // set in the child
  std::vector<std::string> unset_env;      // removed in the child
  std::string output_path;                 // stdout and stderr go here (appended)
};

class Process {
 public:
  static std::unique_ptr<Process> Start(const ProcessOptions& options);
  ~Process();

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (128 + signal number when killed), or nullopt if still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;

 private:
  Process(pid_t pid, std::string output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  std::string output_;
  std::optional<int> status_;
};

// Starts a server and waits until GET `path` on 127.0.0.1:port answers 200; throws with its
// output when it does not within timeout (`what` names it).
std::unique_ptr<Process> StartServer(const ProcessOptions& options, int port,
                                     const std::string& path, std::chrono::milliseconds timeout,
                                     const std::string& what);

// A TCP port, free on every address, that stays this process's while it lives: it lies below
// the kernel's range for the local ports of outgoing connections, and a lock file in the
// temporary folder keeps the other test processes that run side by side from taking it.
int FreePort();
// Polls pred every 50 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string BinaryPath(const std::string& name);  // a program built by this project
std::string SourcePath(const std::string& rel);   // a file of the source tree

// A fresh temporary folder, removed on destruction unless OBV_KEEP_IT_DIRS is set.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);

// obv-exporter started in dir's folder `run` (its configs/product.yml there) with env added,
// its output in <run>/exporter.out.
// One run of obv-exporter to its end: its status (none when it still ran at the limit and was
// killed), standard output and standard error apart.
struct ExporterRun {
  std::optional<int> status;
  std::string out, err;
};
// obv-exporter with args in dir's "run" folder, without the environment's credential variables.
ExporterRun RunExporter(const ScratchDir& dir, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int ConnectLoopback(int port);

std::unique_ptr<Process> LaunchExporter(const ScratchDir& dir, const std::string& run = "run",
                                        std::map<std::string, std::string> env = {});

}  // namespace obv::it
