#include "metrics/taskinfo/task_info.h"

#include "metrics/cache/info_cache.h"
#include "metrics/metrics_loader/build_client.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"

namespace obv::taskinfo {
namespace {

using metrics::MetricContext;
using namespace std::chrono_literals;

bool IsTaskNamespace(std::string_view ns) {
  const nmsp::Tasks tasks = nmsp::FactsOf(ns).tasks;
  return tasks == nmsp::Tasks::kProbe || tasks == nmsp::Tasks::kBrowserProbe;
}

struct TaskListResp : tools::PagedAnswer {
  std::string CodeText;  // "Code" is a text in this answer
  std::vector<cache::NetworkmonitorTaskItem> tasks;
};

Result<TaskListResp> DecodeTasks(const std::string& body) {
  using enum tools::PagedField;
  auto root = tools::ParseJsonObject(body);
  if (!root) return std::unexpected(root.error());
  TaskListResp r;
  tools::JsonFields f(*root);
  tools::ReadPagedAnswer(f, r, {kTotalCount, kRequestId, kPageSize, kPageNumber})
      .Str("Code", r.CodeText);
  for (const auto* e : f.Array({"SiteMonitors", "SiteMonitor"})) {
    cache::NetworkmonitorTaskItem t;
    tools::JsonFields tf(*e, "SiteMonitor");
    tf.Str("TaskId", t.InstanceID).Str("Address", t.Address).Str("TaskName", t.TaskName);
    if (tf.Err()) return std::unexpected(*tf.Err());
    r.tasks.push_back(std::move(t));
  }
  if (f.Err()) return std::unexpected(*f.Err());
  return r;
}

}  // namespace

int64_t TaskPageCount(int64_t total, int64_t size) {
  if (total <= 0 || size <= 0) return 0;
  return total / size + (total % size != 0 ? 1 : 0);
}

std::pair<int64_t, Status> fetchNetworkmonitorTaskInfoInner(MetricContext& mc,
                                                            const std::string& ns,
                                                            sdk::Client& client, int64_t page,
                                                            int64_t size, const AppContext& app) {
  tools::Defer done(
      tools::TimeConsumption("fetchNetworkmonitorTaskInfoInner mctx time_usage", app));
  auto& log = app.log();
  const std::string logid = fmt::format(
      "routid-{}_{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock->Now().time_since_epoch())
          .count(),
      page);
  auto resp = tools::CallWithRetry(
      {.attempts = 3,
       .pause = 100ms,
       .throttle_pause = 500ms,
       .after_decode_failure = tools::AfterFailure::kGiveUp,
       .log = &log,
       .name = "fetchNetworkmonitorTaskInfoInner",
       .id = "id:" + logid},
      *app.clock, app.stop,
      [&](int) -> tools::Attempt<std::string> {
        sdk::CommonRequest req;
        req.Method = "POST";
        req.Scheme = "http";
        req.Domain = client.CentralEndpoint("monitor");
        req.Version = "2019-01-01";
        req.ApiName = "DescribeSiteMonitorList";
        req.QueryParams["Page"] = std::to_string(page);
        req.QueryParams["PageSize"] = std::to_string(size);
        if (nmsp::FactsOf(ns).tasks == nmsp::Tasks::kBrowserProbe) {
          req.QueryParams["TaskType"] = "BROWSER";
        }
        auto r = client.ProcessCommonRequest(req);
        if (!r) {
          log.Error("fetchNetworkmonitorTaskInfoInner request fail id:{}, req:{} resp:{} err:{}",
                    logid, tools::OneLine(req.String()),
                    tools::OneLine(r.error().Response().String()),
                    tools::OneLine(r.error().Error()));
          return std::unexpected(tools::ApiCallFailure(r.error()));
        }
        std::string body = r->TakeHttpContent();
        if (r->GetHttpStatus() != 200) {
          log.Error(
              "fetchNetworkmonitorTaskInfoInner http status not 200, id:{}, status:{}, "
              "requestId:{}",
              logid, r->GetHttpStatus(), body.substr(0, 200));
          return std::unexpected(
              tools::AttemptFailure{Error("fetchNetworkmonitorTaskInfoInner http status not 2xx"),
                                    tools::AfterFailure::kPause});
        }
        return body;
      },
      [&](const std::string& body, int) {
        auto decoded = DecodeTasks(body);
        if (!decoded) {
          log.Error("fetchNetworkmonitorTaskInfoInner unmarshal fail, id:{}, err:{}, respString:{}",
                    logid, tools::OneLine(decoded.error().text()), body);
        }
        return decoded;
      });
  if (!resp) return {-1, resp.error()};
  for (auto& task : resp->tasks) {
    const std::string key = task.InstanceID;
    metrics::gCacheUniInfoStore(mc, key, std::move(task), app);
  }
  log.Info("fetchNetworkmonitorTaskInfoInner succ id:{}, output_len:[{}], requestId:{}", logid,
           resp->tasks.size(), resp->RequestId);
  return {resp->TotalCount, std::nullopt};
}

void fetchNetworkmonitorTaskInfoWrapper(MetricContext& mc, const config::ObvProduct& product,
                                        const AppContext& app, http::Transport& transport) {
  tools::Defer done(tools::TimeConsumption("fetchNetworkmonitorTaskInfoWrapper time_usage", app));
  auto client = metrics::buildClient(mc, mc.ObvProdConf.credential, false, app, transport);
  if (!client) {
    app.log().Error("fetchNetworkmonitorTaskInfoWrapper create client err:{}",
                    tools::StringfyError(client.error()));
    return;
  }
  const std::string& ns = product.namespace_;
  const auto [total, err] =
      fetchNetworkmonitorTaskInfoInner(mc, ns, **client, 1, kTaskPageSize, app);
  if (err) {
    app.log().Error("fetchNetworkmonitorTaskInfoWrapper init totalcnt err:{}",
                    tools::StringfyError(err));
    return;
  }
  const int64_t pages = TaskPageCount(total, kTaskPageSize);
  {
    tools::TokenBucket limiter(20, *app.clock);
    const auto token = app.stop;
    tools::TaskGroup tasks;
    for (int64_t page = 2; page <= pages; ++page) {
      if (!limiter.Take(token)) break;
      tasks.Spawn("sitetask-page", [&, page, total = total, pages] {
        app.log().Info("fetchNetworkmonitorTaskInfoWrapper current idx:{}, total:{}, pages:{}",
                       page, total, pages);
        fetchNetworkmonitorTaskInfoInner(mc, ns, **client, page, kTaskPageSize, app);
      });
    }
  }
  app.log().Info("fetchNetworkmonitorTaskInfoWrapper done");
}

void FetchNetworkmonitorTaskInfo(MetricContext& mc, const config::ObvProduct& product,
                                 const AppContext& app, http::Transport& transport) {
  if (!IsTaskNamespace(product.namespace_)) return;
  metrics::RunRefreshProtocol(
      mc, "FetchNetworkmonitorTaskInfo", mc.cacheTaskInfoUpdateKey + ":" + product.namespace_,
      kTaskInfoInterval, app,
      [&] { fetchNetworkmonitorTaskInfoWrapper(mc, product, app, transport); });
}

}  // namespace obv::taskinfo
