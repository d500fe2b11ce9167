// Decimal integers read the way the cloud's and the configuration's texts are checked: an
// optional sign and decimal digits, nothing else (no spaces, no base prefix), within a signed
// width of `bits`. Errors carry the Go-compatible texts
//   strconv.ParseInt: parsing "<text>": invalid syntax
//   strconv.ParseInt: parsing "<text>": value out of range
// Stateless; any task.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/tools/error.h"

namespace obv::tools {

// bits: the signed width the value must fit, 1 to 64.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);

}  // namespace obv::tools
