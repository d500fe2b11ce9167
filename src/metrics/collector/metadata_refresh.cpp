#include "metrics/collector/metadata_refresh.h"

#include "metrics/descinfo/fetch.h"
#include "metrics/detectinfo/detect_info.h"
#include "metrics/hostinfo/host_info.h"
#include "metrics/metricmetainfo/metric_meta_refresh.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "metrics/taginfo/tag_info.h"
#include "metrics/taskinfo/task_info.h"
#include "utils/tools/task_group.h"

namespace obv::metrics {

void RunMetadataRefresh(const RefreshEnv& env, cache::ItemStores& stores,
                        metrics_meta::MetricMetaRef& meta, const edgx::EdgxCarriers& carriers) {
  tools::TaskGroup tasks;
  tasks.Spawn("metricmeta", [&] { FetchMetricMetaInfo(env, meta); });
  if (!env.conf.serverconf.no_meta) {
    // Each fetcher gets its own copy of the product and decides whether it applies and is due.
    for (const auto& product : env.conf.products) {
      tasks.Spawn("hostinfo", [&env, &stores, p = product] {
        hostinfo::FetchHostInfo(env, stores.gCacheHostInfo, p);
      });
      tasks.Spawn("rminfo", [&env, &stores, p = product] {
        resourcemanagerinfo::FetchRMInfo(env, stores.gCacheRMInfo, p);
      });
      tasks.Spawn("taginfo", [&env, &stores, p = product] {
        taginfo::FetchTagInfo(env, stores.gCacheTagInfo, stores.gCacheRMInfo, p);
      });
      tasks.Spawn("descinfo", [&env, &stores, &carriers, p = product] {
        descinfo::FetchDescInfo(
            env, {stores.gCacheDescInfo, stores.gCacheTagInfo, stores.gCacheRMInfo}, carriers, p);
      });
      tasks.Spawn("taskinfo", [&env, &stores, p = product] {
        taskinfo::FetchNetworkmonitorTaskInfo(env, stores.gCacheNetworkmonitorTaskinfo, p);
      });
      tasks.Spawn("detectinfo", [&env, &stores, p = product] {
        detectinfo::FetchDetectInfo(env, stores.gCacheDetctInfo, p);
      });
    }
  }
  tasks.Wait();
}

}  // namespace obv::metrics
