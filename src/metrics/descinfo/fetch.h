// The description fetch: for one configured product, lists the account's instances in every
// region through the product's describe API and stores one DescInfoItem per instance (with
// resource groups and tags) in the run context's cache. FetchDescInfo is the refresher the
// metadata refresh calls (at most one real refresh per 30 minutes and namespace); the other
// functions are its steps. Each level waits for the tasks it started; any number of products
// may be fetched at once on the same run context.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "metrics/descinfo/query_params.h"
#include "metrics/descinfo/writers.h"
#include "metrics/metrics_loader/metric_context.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/global_vars.h"
#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

inline constexpr std::chrono::minutes kDescInfoInterval{30};
// Further pages of one page-mode fetch start at most this often per second.
inline constexpr double kPageRate = 10;
// Retry pause of the request wrappers.
inline constexpr std::chrono::milliseconds kRetryPause{500};

// The refresher. The transport is the network seam (tests).
void FetchDescInfo(metrics::MetricContext& ctx, const config::ObvProduct& product,
                   const AppContext& app, http::Transport& transport);

// One refresh of a product over all its regions.
void fetchDescInfoWrapper(metrics::MetricContext& ctx, const config::ObvProduct& product,
                          const AppContext& app, http::Transport& transport);

// Describes one namespace in one region (p.region; empty: region-less), choosing the mode.
Status fetchDescinfoUni(std::string_view ns, const RMGroupTable& groups,
                        metrics::MetricContext& ctx, sdk::Client& client, const AppContext& app,
                        const DescQueryParam& p);

Status fetchDescinfoUniModePage(const std::string& logid, std::string_view ns,
                                const RMGroupTable& groups, metrics::MetricContext& ctx,
                                sdk::Client& client, const AppContext& app,
                                const DescQueryParam& p);
Status fetchDescinfoUniModeToken(const std::string& logid, std::string_view ns,
                                 const RMGroupTable& groups, metrics::MetricContext& ctx,
                                 sdk::Client& client, const AppContext& app,
                                 const DescQueryParam& p);
Status fetchDescinfoUniModeSDK(const std::string& logid, std::string_view ns,
                               const RMGroupTable& groups, metrics::MetricContext& ctx,
                               sdk::Client& client, const AppContext& app, const DescQueryParam& p);

// One page-number request; the answer's body, empty on any failure. p gives the endpoint,
// region, version and action.
std::string fetchDescinfoByPage(const std::string& logid, std::string_view ns,
                                const std::string& pageNumber, const std::string& pageSize,
                                sdk::Client& client, const DescQueryParam& p,
                                const AppContext& app);
// Up to 3 calls, 500 ms apart; the first non-empty body.
std::string fetchDescinfoByPageWrapper(const std::string& logid, std::string_view ns,
                                       const std::string& pageNumber, const std::string& pageSize,
                                       sdk::Client& client, const DescQueryParam& p,
                                       const AppContext& app);
// One next-token request; same result.
std::string fetchDescinfoByToken(const std::string& logid, std::string_view ns,
                                 const std::string& token, const std::string& pageSize,
                                 sdk::Client& client, const DescQueryParam& p,
                                 const AppContext& app);
std::string fetchDescinfoByTokenWrapper(const std::string& logid, std::string_view ns,
                                        const std::string& token, const std::string& pageSize,
                                        sdk::Client& client, const DescQueryParam& p,
                                        const AppContext& app);

// Page count of page mode: ceil(total / pageSize) when 0 < pageSize < total, else 0.
int64_t PageModePageCount(int64_t total, int64_t pageSize);
// Whether token mode asks for another page after `pages` pages with this answer.
bool TokenModeGoesOn(const IDescinfo& record, const std::string& token,
                     const std::string& previousToken, int64_t pageSize, int64_t pages);

// "<user_id>:<ns>".
std::string DescLogId(const metrics::MetricContext& ctx, std::string_view ns);
// Every "{regionid}" of a template replaced by the region.
std::string FillRegion(std::string domain, const std::string& region);

}  // namespace obv::descinfo
