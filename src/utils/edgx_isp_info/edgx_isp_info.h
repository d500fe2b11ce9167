// The edge-node carrier table: edge region id -> city code, Chinese city name and carrier, and
// the carrier map the edge-node description writer labels its items from. Read-only data.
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

// City code and carrier of one edge region.
struct EdgxCarrier {
  std::string City;
  std::string Isp;
};

// Edge region id -> its city and carrier.
using EdgxCarriers = std::unordered_map<std::string, EdgxCarrier>;

// The compiled-in CSV (header "id,city,city_chs,isp").
std::string_view BuiltinEdgxIspCsv();

// Parses the CSV; the header row names the columns, in any order.
Result<EdgxIspTable> ParseEdgxIspCsv(std::string_view csv);

// The carrier map of a table.
EdgxCarriers CarriersOf(const EdgxIspTable& table);

}  // namespace obv::edgx
