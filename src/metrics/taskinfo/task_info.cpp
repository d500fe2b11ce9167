/*
 * Pulls the account's site-monitoring tasks page by page and puts them in the shared task store.
 * The refresher filters by namespace and hands a full refresh to the refresh protocol. That
 * refresh reads page 1 first, because only its answer tells the total from which the remaining
 * pages are counted. Each page is requested with retries, decoded and stored on its own, so tasks
 * of pages already read are in the store while later ones are still being fetched.
 */
#include "metrics/taskinfo/task_info.h"

#include "metrics/cache/info_cache.h"
#include "metrics/cache/refresh_call.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/retry.h"

namespace obv::taskinfo {
namespace {

using namespace std::chrono_literals;

// True for both probe kinds; the browser kind differs later only in the extra TaskType filter of
// its query.
bool IsTaskNamespace(std::string_view ns) {
  const nmsp::Tasks tasks = nmsp::FactsOf(ns).tasks;
  return tasks == nmsp::Tasks::kProbe || tasks == nmsp::Tasks::kBrowserProbe;
}

}  // namespace

Result<TaskListResp> DecodeTasks(std::string_view body) {
  using enum tools::PagedField;
  return tools::DecodePagedAnswer<TaskListResp>(
      body, {kTotalCount, kRequestId, kPageSize, kPageNumber},
      [](tools::JsonFields& f, TaskListResp& r) {
        f.Str("Code", r.CodeText);
        // The list sits two levels deep, in "SiteMonitor" inside "SiteMonitors"; the inner
        // function fills one task from each entry.
        return tools::ReadList(
            f, {"SiteMonitors", "SiteMonitor"}, "SiteMonitor", r.tasks,
            [](tools::JsonFields& tf, cache::NetworkmonitorTaskItem& t) {
              tf.Str("TaskId", t.InstanceID).Str("Address", t.Address).Str("TaskName", t.TaskName);
            });
      });
}

// 401 tasks at 200 per page give 2 full pages plus 1 for the remainder, so 3; 400 give exactly 2.
// A total of 0 or less gives 0, so the caller's loop from page 2 has nothing to fetch.
int64_t TaskPageCount(int64_t total, int64_t size) {
  if (total <= 0 || size <= 0) return 0;
  return total / size + (total % size != 0 ? 1 : 0);
}

// The request function yields the raw body or a failure, and the decode function turns the body
// into a page; CallWithRetry runs the two under one attempt policy. Nothing is stored unless a
// page was decoded.
std::pair<int64_t, Status> fetchNetworkmonitorTaskInfoInner(
    const Runtime& rt, cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks, sdk::Client& client,
    const std::string& ns, int64_t page, int64_t size) {
  tools::Defer done(tools::TimeConsumption("fetchNetworkmonitorTaskInfoInner mctx time_usage", rt));
  auto& log = rt.log();
  // Built once before the retries, so the log lines of all attempts at this page share one id; the
  // page number tells apart pages started at the same clock reading.
  const std::string logid = fmt::format(
      "routid-{}_{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(rt.clock->Now().time_since_epoch())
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
      *rt.clock, rt.stop,
      [&](int) -> tools::Attempt<std::string> {
        // The request is built anew inside the attempt, so nothing from an earlier try carries
        // over.
        sdk::CommonRequest req =
            cache::CentralRequest(client, "monitor", "2019-01-01", "DescribeSiteMonitorList");
        req.QueryParams["Page"] = std::to_string(page);
        req.QueryParams["PageSize"] = std::to_string(size);
        if (nmsp::FactsOf(ns).tasks == nmsp::Tasks::kBrowserProbe) {
          req.QueryParams["TaskType"] = "BROWSER";
        }
        auto r = cache::CallLogged(
            client, req, fmt::format("fetchNetworkmonitorTaskInfoInner request fail id:{},", logid),
            log);
        if (!r) return std::unexpected(std::move(r.error()));
        // The body is taken before the status check because the error log quotes an excerpt of it.
        std::string body = r->TakeHttpContent();
        if (r->GetHttpStatus() != 200) {
          log.Error(
              "fetchNetworkmonitorTaskInfoInner http status not 200, id:{}, status:{}, "
              "requestId:{}",
              logid, r->GetHttpStatus(), tools::Excerpt(body));
          // Any status other than 200, including other 2xx codes, counts as a failed attempt and
          // asks for the pause before the next one.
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
                    logid, tools::OneLine(decoded.error().text()), tools::OneLine(body));
        }
        return decoded;
      });
  // -1 cannot be mistaken for an account without tasks, whose total is 0.
  if (!resp) return {-1, resp.error()};
  metrics::StoreEach(tasks, resp->tasks);
  log.Info("fetchNetworkmonitorTaskInfoInner succ id:{}, output_len:[{}], requestId:{}", logid,
           resp->tasks.size(), resp->RequestId);
  return {resp->TotalCount, std::nullopt};
}

// Without a client, or when page 1 fails, the refresh ends early and leaves the store as it is,
// since the number of pages is then unknown.
void fetchNetworkmonitorTaskInfoWrapper(const metrics::RefreshEnv& env,
                                        cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks,
                                        const config::ObvProduct& product) {
  const Runtime& rt = env.rt;
  tools::Defer done(tools::TimeConsumption("fetchNetworkmonitorTaskInfoWrapper time_usage", rt));
  const auto client = env.ClientOrLog("fetchNetworkmonitorTaskInfoWrapper create client err:");
  if (!client) return;
  const std::string& ns = product.namespace_;
  const auto [total, err] =
      fetchNetworkmonitorTaskInfoInner(rt, tasks, *client, ns, 1, kTaskPageSize);
  if (err) {
    rt.log().Error("fetchNetworkmonitorTaskInfoWrapper init totalcnt err:{}",
                   tools::StringfyError(err));
    return;
  }
  const int64_t pages = TaskPageCount(total, kTaskPageSize);
  // Starts at 2 because page 1 was stored by the call above. With a total of 401 this covers pages
  // 2 and 3.
  cache::FetchPagesPaced(2, pages, 20, rt, "sitetask-page", [&, total = total](int64_t page) {
    rt.log().Info("fetchNetworkmonitorTaskInfoWrapper current idx:{}, total:{}, pages:{}", page,
                  total, pages);
    // The result is dropped: a failed page has logged its own errors, and its failure is not
    // passed on to the paging call.
    fetchNetworkmonitorTaskInfoInner(rt, tasks, *client, ns, page, kTaskPageSize);
  });
  rt.log().Info("fetchNetworkmonitorTaskInfoWrapper done");
}

void FetchNetworkmonitorTaskInfo(const metrics::RefreshEnv& env,
                                 cache::InfoStore<cache::NetworkmonitorTaskItem>& tasks,
                                 const config::ObvProduct& product) {
  if (!IsTaskNamespace(product.namespace_)) return;
  // The namespace is part of the update key, so each probe namespace has its own refresh interval.
  cache::RunRefreshProtocol(env.updates, "FetchNetworkmonitorTaskInfo",
                            env.keys.cacheTaskInfoUpdateKey + ":" + product.namespace_,
                            kTaskInfoInterval, env.rt,
                            [&] { fetchNetworkmonitorTaskInfoWrapper(env, tasks, product); });
}

}  // namespace obv::taskinfo
