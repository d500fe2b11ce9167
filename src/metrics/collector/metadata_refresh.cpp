/*
 * Refreshes a collector's metadata in one round of parallel tasks and returns when all have ended.
 * A local helper starts the refreshers, giving those of a kind a shared environment that counts
 * their calls when a track is present. Tasks write their data to the stores and their duration to
 * the kind's KindRound. After the wait, the calling thread turns those durations and the store
 * sizes into the round's figures.
 */
#include "metrics/collector/metadata_refresh.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "metrics/descinfo/fetch.h"
#include "metrics/detectinfo/detect_info.h"
#include "metrics/hostinfo/host_info.h"
#include "metrics/metricmetainfo/metric_meta_refresh.h"
#include "metrics/metrics_loader/call_tracking.h"
#include "metrics/resourcemanagerinfo/rm_info.h"
#include "metrics/taginfo/tag_info.h"
#include "metrics/taskinfo/task_info.h"
#include "utils/tools/task_group.h"
#include "utils/tools/unix_time.h"

namespace obv::metrics {
namespace {

using selfmon::MetaKind;

// Per kind of metadata in one round: the observer of its clients and the longest time one of
// its refreshers took.
struct KindRound {
  // Filled when the kind's first refresher is spawned. The env below points to it, so a KindRound
  // must stay in place while tasks run.
  std::optional<CallTracking> calls;
  std::optional<RefreshEnv> env;
  // Atomic because the refreshers of several products finish concurrently.
  std::atomic<int64_t> longest_ns{0};
};

// Counts what is stored at the time of the call, not what the round fetched, so a kind whose data
// was not due still reports its items.
uint64_t ItemsOf(MetaKind kind, const cache::ItemStores& stores,
                 const metrics_meta::MetricMetaRef& meta) {
  switch (kind) {
    case MetaKind::kMetricMeta: {
      // The reference may hold no metadata yet, which counts as 0.
      const auto info = meta.Load();
      return info ? info->Size() : 0;
    }
    case MetaKind::kHosts:
      return stores.gCacheHostInfo.Size();
    case MetaKind::kResourceGroups:
      return stores.gCacheRMInfo.Size();
    case MetaKind::kTags:
      return stores.gCacheTagInfo.Size();
    case MetaKind::kDescriptions:
      return stores.gCacheDescInfo.Size();
    case MetaKind::kSiteTasks:
      return stores.gCacheNetworkmonitorTaskinfo.Size();
    case MetaKind::kDetectTasks:
      return stores.gCacheDetctInfo.Size();
  }
  return 0;
}

}  // namespace

void RunMetadataRefresh(const RefreshEnv& env, cache::ItemStores& stores,
                        metrics_meta::MetricMetaRef& meta, const edgx::EdgxCarriers& carriers,
                        selfmon::CollectorTrack* track) {
  // Declared outside the task block because tasks write here by reference and the figures are read
  // after they end.
  std::array<KindRound, selfmon::kMetaKinds> rounds;
  // Each kind's refreshers get the environment with that kind's call tracking, and are timed.
  const auto spawn = [&](tools::TaskGroup& tasks, const char* name, MetaKind kind, auto fn) {
    KindRound& r = rounds[static_cast<size_t>(kind)];
    const RefreshEnv* kind_env = &env;
    if (track != nullptr) {
      // Spawning happens on the calling thread alone, so this needs no lock. Later products reuse
      // the environment; rebuilding it would pull it from under tasks already running.
      if (!r.env) {
        r.calls.emplace(*track, &track->Refresh(kind), *env.rt.clock);
        r.env.emplace(env);
        r.env->observer = &*r.calls;
      }
      kind_env = &*r.env;
    }
    tasks.Spawn(name, [&r, kind_env, fn = std::move(fn), &env] {
      const auto t0 = env.rt.clock->Now();
      fn(*kind_env);
      const int64_t took = std::chrono::nanoseconds(env.rt.clock->Now() - t0).count();
      int64_t seen = r.longest_ns.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, and the loop stops once
      // another task has stored a value at least as large: with 5 stored, a task that took 3
      // writes nothing.
      while (took > seen && !r.longest_ns.compare_exchange_weak(seen, took)) {
      }
    });
  };
  {
    tools::TaskGroup tasks;
    // Started outside the no_meta check, since pulls need periods and statistics even without
    // resource metadata.
    spawn(tasks, "metricmeta", MetaKind::kMetricMeta,
          [&meta](const RefreshEnv& e) { FetchMetricMetaInfo(e, meta); });
    if (!env.conf.serverconf.no_meta) {
      // Each fetcher gets its own copy of the product and decides whether it applies and is due.
      for (const auto& product : env.conf.products) {
        spawn(tasks, "hostinfo", MetaKind::kHosts, [&stores, p = product](const RefreshEnv& e) {
          hostinfo::FetchHostInfo(e, stores.gCacheHostInfo, p);
        });
        spawn(tasks, "rminfo", MetaKind::kResourceGroups,
              [&stores, p = product](const RefreshEnv& e) {
                resourcemanagerinfo::FetchRMInfo(e, stores.gCacheRMInfo, p);
              });
        spawn(tasks, "taginfo", MetaKind::kTags, [&stores, p = product](const RefreshEnv& e) {
          // The resource-group store is handed over while its own refresher may still be running;
          // nothing orders the two tasks, so its contents can date from an earlier round.
          taginfo::FetchTagInfo(e, stores.gCacheTagInfo, stores.gCacheRMInfo, p);
        });
        spawn(tasks, "descinfo", MetaKind::kDescriptions,
              [&stores, &carriers, p = product](const RefreshEnv& e) {
                descinfo::FetchDescInfo(
                    e, {stores.gCacheDescInfo, stores.gCacheTagInfo, stores.gCacheRMInfo}, carriers,
                    p);
              });
        spawn(tasks, "taskinfo", MetaKind::kSiteTasks, [&stores, p = product](const RefreshEnv& e) {
          taskinfo::FetchNetworkmonitorTaskInfo(e, stores.gCacheNetworkmonitorTaskinfo, p);
        });
        spawn(tasks, "detectinfo", MetaKind::kDetectTasks,
              [&stores, p = product](const RefreshEnv& e) {
                detectinfo::FetchDetectInfo(e, stores.gCacheDetctInfo, p);
              });
      }
    }
    // The durations and sizes below are complete only after this wait.
    tasks.Wait();
  }
  if (track == nullptr) return;
  const int64_t now = tools::UnixSeconds(*env.rt.clock);
  for (size_t k = 0; k < selfmon::kMetaKinds; ++k) {
    const auto kind = static_cast<MetaKind>(k);
    // The kind's time is its slowest refresher, not the sum: host refreshes of 2 s and 5 s report
    // 5.0. Under no_meta the other kinds report 0 seconds with their current sizes.
    track->Refresh(kind).RoundEnded(static_cast<double>(rounds[k].longest_ns.load()) / 1e9,
                                    ItemsOf(kind, stores, meta), now);
  }
  track->MetadataRoundEnded();
}

}  // namespace obv::metrics
