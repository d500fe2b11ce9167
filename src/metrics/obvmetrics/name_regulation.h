// Label-safe names: NameRegulationForPrometheus turns any text into a name of letters, digits
// and '_' that does not begin with a digit. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "utils/metrics_writer/series.h"

namespace obv::obvmetrics {

// Empty text gives "f_"; a first byte that is not an ASCII letter or '_' gets "f_" in front;
// every byte other than ASCII letters, digits and '_' becomes '_' (byte by byte).
std::string NameRegulationForPrometheus(std::string_view text);

// prefix + NameRegulationForPrometheus(text), built in arena; a text that is already a valid
// name and needs no prefix is returned as it is, without a copy.
std::string_view RegulatedName(std::string_view prefix, std::string_view text,
                               metrics_writer::StringArena& arena);

}  // namespace obv::obvmetrics
