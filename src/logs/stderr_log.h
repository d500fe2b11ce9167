// A logger that writes the process's line layout to standard error only, for a command that
// leaves no log file. Thread-safe like every Logger.
#pragma once

#include <memory>
#include <string>

#include "logs/log.h"

namespace obv::logs {

// log_level as in InitLogger ("Panic" ... "Trace"; anything else is Info).
std::shared_ptr<Logger> StderrLogger(const std::string& log_level);

}  // namespace obv::logs
