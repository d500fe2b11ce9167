// The edge-node carrier table: edge region id -> city code, Chinese city name and carrier.
// Read-only data.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/tools/error.h"

namespace obv::edgx {

struct EdgxIspRow {
  std::string city;
  std::string city_chs;
  std::string isp;
};

using EdgxIspTable = std::unordered_map<std::string, EdgxIspRow>;

// The compiled-in CSV (header "id,city,city_chs,isp").
std::string_view BuiltinEdgxIspCsv();

// Parses the CSV; the header row names the columns, in any order.
Result<EdgxIspTable> ParseEdgxIspCsv(std::string_view csv);

}  // namespace obv::edgx
