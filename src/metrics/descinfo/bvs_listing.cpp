/*
 * Lists the account's buckets through the bucket client and stores them as description items. The
 * client is built for the home region's endpoint, then pages are followed by marker, and a page's
 * buckets are stored before the next is requested. The listing ends at an empty marker, a repeated
 * marker or an error, and what was stored by then remains.
 */
#include "metrics/descinfo/bvs_listing.h"

#include <fmt/format.h>

#include <chrono>

#include "bvs/client.h"
#include "metrics/cache/info_cache.h"
#include "metrics/descinfo/query_params.h"
#include "sdk/endpoints/endpoints.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/unix_time.h"

namespace obv::descinfo {
namespace {

// Removes "bvs-" wherever it occurs, so "bvs-eu-1" becomes "eu-1" and matches plain region ids.
// The search resumes at the erased position because the following text has moved there.
std::string WithoutBvsPrefix(std::string location) {
  static constexpr std::string_view kPrefix = "bvs-";
  for (size_t pos = location.find(kPrefix); pos != std::string::npos;
       pos = location.find(kPrefix, pos)) {
    location.erase(pos, kPrefix.size());
  }
  return location;
}

}  // namespace

// Passes on the domain and the endpoint settings, which are what the resolver gets to work with
// besides the service and home region.
std::string BvsHomeEndpoint(const config::ObvCloud& cloud,
                            const config::DeploymentProfile& profile) {
  sdk::config::CloudSettings settings;
  settings.domain = cloud.domain;
  settings.endpoints = cloud.endpoints;
  return sdk::endpoints::RegionalEndpoint(settings, nmsp::svc::kBvs, HomeRegion(profile));
}

void fetchDescinfoByTokenBvs(const metrics::RefreshEnv& env,
                             cache::InfoStore<cache::DescInfoItem>& descs, int64_t pageSize,
                             http::Transport& transport) {
  const Runtime& rt = env.rt;
  const auto& cred = env.conf.credential;
  const std::string logid =
      fmt::format("{}:{}:{}:{}", cred.user_id, cred.user_id, cred.user_id, nmsp::kObjectStorage);
  // The host goes without scheme; the scheme comes from the cloud settings (https by default).
  auto client =
      bvs::New(BvsHomeEndpoint(env.conf.cloud, env.profile), cred.access_key, cred.access_secret,
               {bvs::SecurityToken(cred.sts_token), bvs::Cloud(env.conf.cloud),
                bvs::WithTransport(transport), bvs::WithClock(*rt.clock)});
  if (!client) {
    rt.log().Error("fetchDescinfoByTokenBvs build client fail logid:{}, err:{}", logid,
                   client.error().Error());
    return;
  }
  // Starts empty, so the first call has no position to continue from.
  std::string marker;
  tools::SeenTokens markers;
  while (true) {
    const auto start = rt.clock->Now();
    auto page =
        (*client)->ListBuckets({bvs::Marker(marker), bvs::MaxKeys(static_cast<int>(pageSize))});
    if (!page) {
      rt.log().Error("fetchDescinfoByTokenBvs logid:{}, err:{}, time_usage:{}", logid,
                     page.error().Error(), tools::FormatDuration(rt.clock->Now() - start));
      return;
    }
    // Taken once per page, so the buckets of a page share one query time.
    const int64_t now = tools::UnixSeconds(*rt.clock);
    for (const auto& b : page->Buckets) {
      cache::DescInfoItem item;
      item.InstanceID = "bvs_bucket_" + b.Name;
      item.RegionID = WithoutBvsPrefix(b.Location);
      item.QueryTime = now;
      // The key is a copy because item is moved from in the same call.
      const std::string key = item.InstanceID;
      metrics::gCacheUniInfoStore(descs, key, std::move(item));
    }
    if (page->NextMarker.empty()) {
      rt.log().Info("fetchDescinfoByTokenBvs nexttoken empty stop logid:{}", logid);
      return;
    }
    // A marker seen before would lead back to pages already read, and the loop would not end.
    if (markers.Repeated(page->NextMarker)) {
      // The buckets read so far stay stored.
      rt.log().Error("fetchDescinfoByTokenBvs logid:{}, page marker repeated: {}", logid,
                     page->NextMarker);
      return;
    }
    marker = std::move(page->NextMarker);
  }
}

}  // namespace obv::descinfo
