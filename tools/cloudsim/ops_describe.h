// The describe side of the simulated cloud: every product's describe operation (instances of
// the caller's account per namespace, paged by page number, by next token or not at all), the
// product region lists, the edge-node carrier list and the object-storage bucket listing.
// Answers are built from the world file; handlers only read it and may run on many threads.
#pragma once

#include <string_view>
#include <vector>

#include "cloudsim/operation.h"

namespace obv::cloudsim {

class Simulator;

// Registers every operation of this file with the simulator.
void RegisterDescribeOperations(Simulator& sim);

// The host words of the services these operations are served on (DefaultServices).
std::vector<std::string_view> DescribeServiceNames();

}  // namespace obv::cloudsim
