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

void RunMetadataRefresh(const RefreshEnv& env, MetricContext& mc, const AppContext& app,
                        http::Transport& transport, const edgx::EdgxCarriers& carriers) {
  tools::TaskGroup tasks;
  tasks.Spawn("metricmeta", [&] { FetchMetricMetaInfo(env, mc.MMInfo); });
  if (!mc.ObvProdConf.serverconf.no_meta) {
    // Each fetcher gets its own copy of the product and decides whether it applies and is due.
    for (const auto& product : mc.ObvProdConf.products) {
      tasks.Spawn("hostinfo", [&env, &mc, p = product] {
        hostinfo::FetchHostInfo(env, mc.stores.gCacheHostInfo, p);
      });
      tasks.Spawn("rminfo", [&env, &mc, p = product] {
        resourcemanagerinfo::FetchRMInfo(env, mc.stores.gCacheRMInfo, p);
      });
      tasks.Spawn("taginfo", [&env, &mc, p = product] {
        taginfo::FetchTagInfo(env, mc.stores.gCacheTagInfo, mc.stores.gCacheRMInfo, p);
      });
      tasks.Spawn("descinfo", [&env, &mc, &carriers, p = product] {
        descinfo::FetchDescInfo(
            env, {mc.stores.gCacheDescInfo, mc.stores.gCacheTagInfo, mc.stores.gCacheRMInfo},
            carriers, p);
      });
      tasks.Spawn("taskinfo", [&env, &mc, p = product] {
        taskinfo::FetchNetworkmonitorTaskInfo(env, mc.stores.gCacheNetworkmonitorTaskinfo, p);
      });
      tasks.Spawn("detectinfo", [&env, &mc, p = product] {
        detectinfo::FetchDetectInfo(env, mc.stores.gCacheDetctInfo, p);
      });
    }
  }
  tasks.Wait();
}

}  // namespace obv::metrics
