// City and carrier of edge regions for the edge-node writer: from the carrier table of the
// application context (LEdgxIspC), else from the edge-node API's carrier list. Reads shared
// data only; safe from any task.
#pragma once

#include <map>
#include <set>
#include <string>

#include "metrics/metrics_loader/metric_context.h"
#include "sdk/sdk.h"
#include "utils/global_vars/global_vars.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

using EdgxIspMap = std::map<std::string, EdgxIspInfoItemCtx>;

// The city and carrier of every region of the set that the table or the API knows; regions
// that the API cannot answer are left out. No set (null): not ok.
std::pair<EdgxIspMap, bool> getAllEdgxIspInfo(metrics::MetricContext& ctx, sdk::Client& client,
                                              const std::string& logid,
                                              const std::set<std::string>* regions,
                                              const AppContext& app);

// Up to 3 calls of fetchEdgxIspInfoFromAPI, 500 ms apart.
Result<EdgxIspInfoItemCtx> fetchEdgxIspInfoFromAPIWrapper(metrics::MetricContext& ctx,
                                                          sdk::Client& client,
                                                          const std::string& region,
                                                          const std::string& logid,
                                                          const AppContext& app);
// "DescribeRegionIsps": city from the region id, carrier from the first entry.
Result<EdgxIspInfoItemCtx> fetchEdgxIspInfoFromAPI(metrics::MetricContext& ctx, sdk::Client& client,
                                                   const std::string& region,
                                                   const std::string& logid, const AppContext& app);

// The city code of an edge region id: the id up to its second hyphen (the whole id with fewer).
std::string EdgxCityOf(const std::string& region);

}  // namespace obv::descinfo
