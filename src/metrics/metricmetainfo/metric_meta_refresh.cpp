/*
 * Builds a new metric metadata table page by page and swaps it in for the published one after the
 * last page has been tried. FetchMetricMetaInfo passes the download as a callback to the shared
 * refresh protocol. Page 1 has to come first, because its answer tells queryMetricMetaWrapper how
 * many pages there are; queryMetricMeta then fetches and decodes the others one after another into
 * the same table.
 */
#include "metrics/metricmetainfo/metric_meta_refresh.h"

#include <nlohmann/json.hpp>

#include "metrics/cache/refresh_call.h"
#include "metrics/cache/update_record.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_ci.h"

namespace obv::metrics {
namespace {

// Goes into the request and into the page count alike; the two must agree, or the count would not
// match the pages the service cuts.
constexpr int64_t kPageSize = 500;

// A missing or null member becomes "", so a sparse metric entry is still accepted.
std::string Text(const nlohmann::json& obj, const char* key) {
  const auto* v = tools::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return "";
  return v->get<std::string>();  // a value of another type is a decoding error
}

}  // namespace

void FetchMetricMetaInfo(const RefreshEnv& env, metrics_meta::MetricMetaRef& meta) {
  cache::RunRefreshProtocol(
      env.updates, "FetchMetricMetaInfo", env.keys.cacheMetricMetaInfoHashmapkey,
      std::chrono::minutes(60), env.rt, [&] { queryMetricMetaWrapper(env, meta); },
      "FetchMetricMetaInfo skip update local cache metricmetainfo");
}

void queryMetricMetaWrapper(const RefreshEnv& env, metrics_meta::MetricMetaRef& meta) {
  auto& log = env.rt.log();
  const auto client = env.ClientOrLog("queryMetricMetaWrapper create client fail err:");
  if (!client) return;
  auto table = std::make_shared<metrics_meta::MetricMetaInfo>();
  const int64_t pages = queryMetricMeta(*client, "1", kPageSize, *table, env.rt);
  // 0 means no metrics were counted, -1 a failed first page; either way the previously published
  // table stays in use.
  if (pages <= 0) {
    log.Error("queryMetricMetaWrapper totalpages < 0: {}", pages);
    return;
  }
  for (int64_t page = 2; page <= pages; ++page) {
    // The result is not looked at: a page that fails here logs its error and adds nothing, and the
    // remaining pages are still fetched.
    queryMetricMeta(*client, std::to_string(page), kPageSize, *table, env.rt);
  }
  meta.Store(std::move(table));
}

sdk::CommonRequest MetricMetaListRequest(sdk::client::Client& client, const std::string& page,
                                         int64_t size) {
  sdk::CommonRequest req =
      cache::CentralRequest(client, "monitor", "2019-01-01", "DescribeMetricMetaList");
  req.QueryParams["PageNumber"] = page;
  req.QueryParams["PageSize"] = std::to_string(size);
  return req;
}

int64_t queryMetricMeta(sdk::client::Client& client, const std::string& page, int64_t size,
                        metrics_meta::MetricMetaInfo& table, const Runtime& rt) {
  auto& log = rt.log();
  sdk::CommonRequest req = MetricMetaListRequest(client, page, size);

  auto r = client.ProcessCommonRequest(req);
  if (!r) {
    log.Error("queryMetricMetaInner req fail err:{}", tools::OneLine(r.error().Error()));
    return -1;
  }
  if (r->GetHttpStatus() / 100 != 2) {
    log.Error("queryMetricMetaInner httpStatus not200 err:{}", "");
    return -1;
  }
  int64_t total = 0;
  // Collected aside first, so that a decoding error halfway through a page leaves the table
  // without any of that page's metrics.
  std::vector<metrics_meta::MetricMeta> metas;
  try {
    const auto j = nlohmann::json::parse(r->GetHttpContentString());
    if (!j.is_object())
      throw nlohmann::json::type_error::create(302, "the answer is not an object", nullptr);
    if (const auto* t = tools::FindCI(j, "TotalCount"); t && !t->is_null())
      total = t->get<int64_t>();
    const auto* resources = tools::FindCI(j, "Resources");
    const auto* list = resources ? tools::FindCI(*resources, "Resource") : nullptr;
    if (list && list->is_array()) {
      for (const auto& m : *list) {
        metas.push_back(metrics_meta::MetricMeta{Text(m, "MetricName"), Text(m, "Periods"),
                                                 Text(m, "Description"), Text(m, "Dimensions"),
                                                 Text(m, "Labels"), Text(m, "Unit"),
                                                 Text(m, "Statistics"), Text(m, "Namespace")});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    log.Error("queryMetricMetaInner decode fail err:{}", tools::OneLine(e.what()));
    return -1;
  }
  // Rounds up: 1201 metrics at 500 a page give (1201 + 499) / 500 = 3 pages, and exactly 1000 give
  // 2. A missing total counts as 0 pages.
  const int64_t pages = total <= 0 ? 0 : (total + size - 1) / size;
  log.Info("queryMetricMetaInner query page {} done", page);
  for (auto& m : metas) table.Put(std::move(m));
  return pages;
}

}  // namespace obv::metrics
