#include "utils/version/version.h"

#include "version_gen.h"

namespace obv {

std::string_view Version() { return OBV_VERSION; }
std::string_view Revision() { return OBV_REVISION; }

}  // namespace obv
