// Where a signature error's message starts quoting the string the server signed.
#pragma once

#include <string_view>

namespace obv::sdk::errors {

inline constexpr std::string_view ServerStringToSignMarker = "server string to sign is:";

}  // namespace obv::sdk::errors
