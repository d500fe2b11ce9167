/*
 * Builds the runtime that unit tests run on and reads back what it logged. The constructor points
 * a logger at the private folder, then hands the runtime the fake clock and the stop token. Logged
 * and Count search the result of Lines, which reads the log files again on every call, so they see
 * what has reached the files by then.
 */
#include "support/test_app.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logs/log.h"
#include "utils/config/deployment_profile.h"

namespace obv::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "obv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl, so path_ can be taken from it only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp(const std::string& level) : profile_(*config::LoadDeploymentProfile("")) {
  auto logger = logs::InitLogger(dir_.path(), logs::kDestFile, level);
  // std::get throws if InitLogger returned its other alternative, which ends the construction at
  // once.
  app_.Logger = std::get<std::shared_ptr<logs::Logger>>(logger);
  log_path_ = dir_.File(logs::BuildLogFileName(std::time(nullptr)));
  app_.clock = &clock_;
  app_.stop = stop_.get_token();
}

std::vector<std::string> TestApp::Lines() const {
  std::vector<std::string> out;
  // The log file is named after the hour at start; read whichever file is there.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("obv.log.", 0) != 0) continue;
    std::istringstream in(ReadFile(e.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      // "x [ERROR] m" becomes "ERROR] m" here and "ERROR m" in the loop below. Only the first "["
      // counts, so brackets inside a message stay.
      const auto open = line.find('[');
      out.push_back(open == std::string::npos ? line : line.substr(open + 1));
    }
  }
  for (auto& l : out) {
    const auto close = l.find("] ");
    if (close != std::string::npos) l = l.substr(0, close) + " " + l.substr(close + 2);
  }
  return out;
}

bool TestApp::Logged(const std::string& text) const {
  for (const auto& l : Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t TestApp::Count(const std::string& text) const {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace obv::testing
