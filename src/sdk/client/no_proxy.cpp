/*
 * Compiles one no-proxy entry and turns the regex library's exception into an error value.
 */
#include "sdk/client/no_proxy.h"

#include <string>

namespace obv::sdk::client {

Result<std::regex> CompileNoProxyEntry(std::string_view part) {
  std::string entry(part);
  // A leading "*" has nothing to repeat and would not compile; "*.corp" becomes ".*.corp".
  if (entry.starts_with('*')) entry = "." + entry;
  try {
    return std::regex(entry, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Fail("error parsing regexp: " + std::string(e.what()) + ": `" + entry + "`");
  }
}

}  // namespace obv::sdk::client
