// The client's no-proxy list entries: each a regular expression searched in a request's host.
// Stateless; any task.
#pragma once

#include <regex>
#include <string_view>

#include "utils/tools/error.h"

namespace obv::sdk::client {

// One entry as the client matches it, with "." put in front of an entry that begins with "*";
// or "error parsing regexp: <reason>: `<entry>`".
Result<std::regex> CompileNoProxyEntry(std::string_view entry);

}  // namespace obv::sdk::client
