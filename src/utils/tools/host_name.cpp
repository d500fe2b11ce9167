/*
 * The zeroed buffer's last byte is never offered to gethostname, so the name stays terminated.
 */
#include "utils/tools/host_name.h"

#include <unistd.h>

namespace obv::tools {

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace obv::tools
