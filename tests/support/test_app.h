// A runtime for unit tests: logs go to a file in a private temporary folder (read back
// with Lines()), time comes from a FakeClock, Stop() requests the stop its token carries.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "utils/config/deployment_profile.h"
#include "utils/global_vars/runtime.h"

namespace obv::testing {

// A fresh folder under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class TestApp {
 public:
  explicit TestApp(const std::string& level = "Debug");
  Runtime& app() { return app_; }
  // The built-in deployment tables.
  const config::DeploymentProfile& profile() const { return *profile_; }
  const std::shared_ptr<const config::DeploymentProfile>& profile_ptr() const { return profile_; }
  FakeClock& clock() { return clock_; }
  // Requests the stop of every task that runs on app().
  void Stop() { stop_.request_stop(); }
  const TempDir& dir() const { return dir_; }
  // The messages logged so far (the text after "[LEVEL] "), prefixed by the level name.
  std::vector<std::string> Lines() const;
  // True when some line contains text.
  bool Logged(const std::string& text) const;
  // How many lines contain text ("ERROR " counts the error lines).
  size_t Count(const std::string& text) const;

 private:
  TempDir dir_;
  FakeClock clock_;
  std::stop_source stop_;
  Runtime app_;
  std::shared_ptr<const config::DeploymentProfile> profile_;
  std::string log_path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace obv::testing
