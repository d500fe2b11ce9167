// The description fetch: for one configured product, lists the account's instances in every
// region through the product's describe API and stores one DescInfoItem per instance (with
// resource groups and tags) in the refresher's stores. FetchDescInfo is the refresher the
// metadata refresh calls (at most one real refresh per 30 minutes and namespace); the other
// functions are its steps. Each level waits for the tasks it started; any number of products
// may be fetched at once into the same stores.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "metrics/descinfo/desc_walk.h"
#include "metrics/descinfo/query_params.h"
#include "metrics/descinfo/writers.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "sdk/sdk.h"
#include "utils/config/obv_conf.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::descinfo {

inline constexpr std::chrono::minutes kDescInfoInterval{30};
// Further pages of one page-mode fetch start at most this often per second.
inline constexpr double kPageRate = 10;
// Retry pause of the request wrappers.
inline constexpr std::chrono::milliseconds kRetryPause{500};

// The refresher.
void FetchDescInfo(const metrics::RefreshEnv& env, const DescStores& stores,
                   const edgx::EdgxCarriers& carriers, const config::ObvProduct& product);

// One refresh of a product over all its regions, with a client of its own.
void fetchDescInfoWrapper(const metrics::RefreshEnv& env, const DescStores& stores,
                          const edgx::EdgxCarriers& carriers, const config::ObvProduct& product);

// Describes one namespace in one region (p.region; empty: region-less), choosing the mode.
Status fetchDescinfoUni(const DescWalk& w, std::string_view ns, const DescQueryParam& p);

Status fetchDescinfoUniModePage(const DescWalk& w, const std::string& logid, std::string_view ns,
                                const DescQueryParam& p);
Status fetchDescinfoUniModeToken(const DescWalk& w, const std::string& logid, std::string_view ns,
                                 const DescQueryParam& p);
Status fetchDescinfoUniModeSDK(const DescWalk& w, const std::string& logid, std::string_view ns,
                               const DescQueryParam& p);

// One page-number request; the answer's body, empty on any failure. p gives the endpoint,
// region, version and action.
std::string fetchDescinfoByPage(const std::string& logid, std::string_view ns,
                                const std::string& pageNumber, const std::string& pageSize,
                                sdk::Client& client, const DescQueryParam& p, const Runtime& rt);
// Page pageNumber at p.pagesize a page: up to 3 calls, kRetryPause apart; the first non-empty
// body.
std::string fetchDescinfoByPageWrapper(const DescWalk& w, const std::string& logid,
                                       std::string_view ns, const std::string& pageNumber,
                                       const DescQueryParam& p);
// One next-token request; same result.
std::string fetchDescinfoByToken(const std::string& logid, std::string_view ns,
                                 const std::string& token, const std::string& pageSize,
                                 sdk::Client& client, const DescQueryParam& p, const Runtime& rt);

// Page count of page mode: ceil(total / pageSize) when 0 < pageSize < total, else 0.
int64_t PageModePageCount(int64_t total, int64_t pageSize);
// Whether token mode asks for another page after `pages` pages with this answer.
// A token handed out before in the same walk ends it apart from this.
bool TokenModeGoesOn(const IDescinfo& record, const std::string& token, int64_t pageSize,
                     int64_t pages);

// "<user_id>:<ns>".
std::string DescLogId(const metrics::RefreshEnv& env, std::string_view ns);
// Every "{regionid}" of a template replaced by the region.
std::string FillRegion(std::string domain, const std::string& region);

}  // namespace obv::descinfo
