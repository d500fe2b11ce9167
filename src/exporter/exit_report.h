// The exit report: pid, time, arguments and the main routine's stack trace, in one error line.
#pragma once

#include <string>
#include <vector>

#include "utils/global_vars/runtime.h"

namespace obv::exporter {

// Captures the calling thread's stack, with line ends replaced by ";;".
std::string CurrentStackTrace();
void failInfo(const Runtime& app, const std::vector<std::string>& args);

// From now on an unexpected fault (an exception that no task caught, in any thread) prints a
// fixed line, runs the exit report with the failing thread's stack and ends the process. rt and
// args stay valid until StopReportingFaults.
void ReportUnexpectedFaults(const Runtime& rt, const std::vector<std::string>& args);
void StopReportingFaults();

}  // namespace obv::exporter
