// What the steps of one description refresh share: the refresher's environment, the stores
// its items go to, the edge carrier map, the refresh's cloud client and the account's resource
// groups. Built once per refresh by the refresher and read by its region and page tasks; the
// stores take concurrent writes, everything else is read-only.
#pragma once

#include <string>

#include "metrics/cache/cache_items.h"
#include "metrics/cache/info_store.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "sdk/sdk.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"

namespace obv::descinfo {

using RMGroupTable = resourcemanagerinfo::RMGroupTable;

// The stores a description refresh writes: one item per described instance, the resource
// group of each instance with a known group, and the kept tags.
struct DescStores {
  cache::InfoStore<cache::DescInfoItem>& descs;
  cache::InfoStore<cache::TagInfoItem>& tags;
  cache::InfoStore<cache::RMResourceItem>& rms;
};

struct DescWalk {
  const metrics::RefreshEnv& env;
  DescStores stores;
  const edgx::EdgxCarriers& carriers;
  sdk::Client& client;
  const RMGroupTable& groups;

  const Runtime& rt() const { return env.rt; }
  const std::string& userId() const { return env.conf.credential.user_id; }
};

}  // namespace obv::descinfo
