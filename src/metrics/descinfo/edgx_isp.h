// City and carrier of edge regions for the edge-node writer: from the carrier map of the
// deployment, else from the edge-node API's carrier list. Reads shared data only; safe from
// any task.
#pragma once

#include <map>
#include <set>
#include <string>

#include "sdk/sdk.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

using EdgxIspMap = std::map<std::string, edgx::EdgxCarrier>;

// The city and carrier of every region of the set that the map or the API knows; regions
// that the API cannot answer are left out. No set (null): not ok.
std::pair<EdgxIspMap, bool> getAllEdgxIspInfo(const edgx::EdgxCarriers& carriers,
                                              sdk::Client& client, const std::string& logid,
                                              const std::set<std::string>* regions,
                                              const Runtime& rt);

// Up to 3 calls of fetchEdgxIspInfoFromAPI, 500 ms apart.
Result<edgx::EdgxCarrier> fetchEdgxIspInfoFromAPIWrapper(sdk::Client& client,
                                                         const std::string& region,
                                                         const std::string& logid,
                                                         const Runtime& rt);
// "DescribeRegionIsps": city from the region id, carrier from the first entry.
Result<edgx::EdgxCarrier> fetchEdgxIspInfoFromAPI(sdk::Client& client, const std::string& region,
                                                  const std::string& logid, const Runtime& rt);

// The city code of an edge region id: the id up to its second hyphen (the whole id with fewer).
std::string EdgxCityOf(const std::string& region);

}  // namespace obv::descinfo
