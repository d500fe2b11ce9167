/*
 * Builds requests to a service's central endpoint, sends one with its failure logged, and runs a
 * page fetch for a range of pages at a limited rate. The functions keep no state between calls.
 */
#include "metrics/cache/refresh_call.h"

#include "utils/tools/helpers.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"

namespace obv::cache {

sdk::CommonRequest CentralRequest(sdk::Client& client, std::string_view service,
                                  std::string_view version, std::string_view action,
                                  std::string_view method, std::string_view scheme) {
  sdk::CommonRequest req;
  req.Method = method;
  req.Scheme = scheme;
  req.Domain = client.CentralEndpoint(service);
  req.Version = version;
  req.ApiName = action;
  return req;
}

tools::Attempt<sdk::CommonResponse> CallLogged(sdk::Client& client, sdk::CommonRequest& req,
                                               std::string_view what, logs::Logger& log,
                                               tools::AfterFailure otherwise) {
  auto r = client.ProcessCommonRequest(req);
  if (!r) {
    log.Error("{} req:{} resp:{} err:{}", what, tools::OneLine(req.String()),
              tools::OneLine(r.error().Response().String()), tools::OneLine(r.error().Error()));
    // The log line comes first because the caller receives only the Attempt failure built here,
    // not the SDK error with its response.
    return std::unexpected(tools::ApiCallFailure(r.error(), otherwise));
  }
  return std::move(*r);
}

void FetchPagesPaced(int64_t first, int64_t last, double rate, const Runtime& rt,
                     const std::string& task, const std::function<void(int64_t page)>& fetch) {
  tools::TokenBucket limiter(rate, *rt.clock);
  tools::TaskGroup tasks;
  for (int64_t page = first; page <= last; ++page) {
    // Waits for a token before each page; a false result ends the loop, while pages already
    // spawned still run to their end.
    if (!limiter.Take(rt.stop)) break;
    // page is copied because the loop changes it; fetch can be held by reference because leaving
    // the function waits for the tasks.
    tasks.Spawn(task, [&fetch, page] { fetch(page); });
  }
}

}  // namespace obv::cache
