// The build's identity: the release version and the git revision it was built from ("unknown"
// outside a git checkout). Constant; any task.
#pragma once

#include <string_view>

namespace obv {

// "0.9.0".
std::string_view Version();
// The first 12 hex digits of the commit, or "unknown".
std::string_view Revision();

}  // namespace obv
