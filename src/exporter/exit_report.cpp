#include "exporter/exit_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "utils/tools/gofmt.h"

namespace obv::exporter {

std::string CurrentStackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": show the demangled name.
    const auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    if (!out.empty()) out += ";;";
    out += line;
  }
  return out;
}

void failInfo(const Runtime& app, const std::vector<std::string>& args) {
  app.log().Error("PID:{} fail at:{} with args:{}, exception stack info:{}", ::getpid(),
                  tools::FormatLocalTime(app.clock->Now()), tools::FormatList(args),
                  CurrentStackTrace());
}

}  // namespace obv::exporter
