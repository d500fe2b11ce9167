// The machine's host name (as a pod sees its own name), read once per call; empty when the
// system does not say. Any thread.
#pragma once

#include <string>

namespace obv::tools {

std::string HostName();

}  // namespace obv::tools
