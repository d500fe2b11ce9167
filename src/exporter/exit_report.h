// The exit report: pid, time, arguments and the main routine's stack trace, in one error line.
#pragma once

#include <string>
#include <vector>

#include "utils/global_vars/runtime.h"

namespace obv::exporter {

// Captures the calling thread's stack, with line ends replaced by ";;".
std::string CurrentStackTrace();
void failInfo(const Runtime& app, const std::vector<std::string>& args);

}  // namespace obv::exporter
