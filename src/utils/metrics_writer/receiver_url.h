// The receiver endpoints the remote-write client accepts. Stateless; any task.
#pragma once

#include <string_view>

namespace obv::metrics_writer {

// True for an absolute http or https URL with a host and no blank or control character.
bool IsReceiverUrl(std::string_view endpoint);

}  // namespace obv::metrics_writer
