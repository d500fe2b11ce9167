/*
 * Logs one error line with a stack trace when the process fails. ReportUnexpectedFaults stores
 * borrowed pointers and installs a terminate handler, which reads them, calls failInfo and aborts;
 * StopReportingFaults clears them.
 */
#include "exporter/exit_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "utils/tools/gofmt.h"

namespace obv::exporter {
namespace {

// What the report of an unexpected fault uses: set while the main routine runs.
std::atomic<const Runtime*> gFaultRt{nullptr};
// Atomic because the terminate handler can run on whichever thread failed.
std::atomic<const std::vector<std::string>*> gFaultArgs{nullptr};

[[noreturn]] void OnUnexpectedFault() {
  static std::atomic<bool> reported{false};
  // Written first, so the line appears even when logging fails.
  std::fputs("unexpected fault in the main routine\n", stderr);
  const Runtime* rt = gFaultRt.load();
  const auto* args = gFaultArgs.load();
  // The exchange lets one thread report; a later one goes straight to the abort.
  if (rt && args && !reported.exchange(true)) {
    try {
      failInfo(*rt, *args);
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

std::string CurrentStackTrace() {
  // A deeper stack loses its outermost callers.
  void* frames[64];
  const int n = backtrace(frames, 64);
  // The symbols are one allocation, so a single free releases them; null turns each frame into
  // "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": show the demangled name.
    const auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      // For "app(_Z3foov+0x1a)", open is 3 and plus is 11, which gives the 7 characters "_Z3foov".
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

void ReportUnexpectedFaults(const Runtime& rt, const std::vector<std::string>& args) {
  // Stored before gFaultRt, which the handler reads first, so a handler that sees rt sees args
  // too.
  gFaultArgs = &args;
  gFaultRt = &rt;
  std::set_terminate(OnUnexpectedFault);
}

// The handler stays installed: a later fault prints the fixed line and aborts without a report.
void StopReportingFaults() {
  gFaultRt = nullptr;
  gFaultArgs = nullptr;
}

}  // namespace obv::exporter
