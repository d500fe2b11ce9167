/*
 * Refreshes the store of detection tasks from a paged listing. FetchDetectInfo lets only products
 * of the detection kind through and runs fetchDetectInfoWrapper under the refresh protocol. The
 * wrapper reads page one, learns the page count from it and has the remaining pages fetched. Each
 * page is handled by fetchDetectInfo, which checks the call, the status, the decoding and the
 * service's own result before it stores anything, so a page that fails these checks adds no items
 * and leaves those of the other pages alone.
 */
#include "metrics/detectinfo/detect_info.h"

#include "metrics/cache/info_cache.h"
#include "metrics/cache/refresh_call.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"

namespace obv::detectinfo {
namespace {

struct TaskConfig {
  int64_t Id = 0, GroupId = 0;
  std::string TaskType, TaskName, GroupName, JsonData;
};

// The page count and the result fields checked by fetchDetectInfo come from the base; this type
// adds the tasks.
struct TaskConfigListResp : tools::PagedAnswer {
  std::vector<TaskConfig> tasks;
};

Result<TaskConfigListResp> DecodeTaskConfigs(const std::string& body) {
  using enum tools::PagedField;
  // The braces name the answer's fields to read into the base, and the tasks are taken from
  // "NodeTaskConfig" inside "TaskList".
  return tools::DecodePagedList(
      body, {kRequestId, kPageSize, kPageNumber, kPageTotal, kTotal, kErrorCode, kSuccess},
      &TaskConfigListResp::tasks, {"TaskList", "NodeTaskConfig"}, "NodeTaskConfig",
      [](tools::JsonFields& tf, TaskConfig& t) {
        tf.Int("Id", t.Id)
            .Str("TaskType", t.TaskType)
            .Str("TaskName", t.TaskName)
            .Int("GroupId", t.GroupId)
            .Str("GroupName", t.GroupName)
            .Str("JsonData", t.JsonData);
      });
}

}  // namespace

Result<std::string> DetectTarget(std::string_view jsonData) {
  if (jsonData.empty()) return std::string();
  auto data = tools::ParseJsonObject(jsonData);
  if (!data) return std::unexpected(data.error());
  std::string target;
  // The order of these names is the order in the result: "uri" "/a" and "host" "b" give "/ab". An
  // object with neither gives an empty target, not an error.
  for (const char* member : {"uri", "host"}) {
    auto it = data->find(member);
    if (it != data->end() && it->is_string()) target += it->get<std::string>();
  }
  return target;
}

int64_t fetchDetectInfo(const Runtime& rt, cache::InfoStore<cache::DetectInfoItem>& detects,
                        sdk::Client& client, const std::string& pageNumber,
                        const std::string& pageSize) {
  auto& log = rt.log();
  sdk::CommonRequest req = cache::CentralRequest(client, "monitor", "2018-03-08", "TaskConfigList");
  req.QueryParams["PageNumber"] = pageNumber;
  req.QueryParams["PageSize"] = pageSize;
  auto r = cache::CallLogged(client, req, "fetchDetectInfo fail", log);
  if (!r) return -1;
  if (r->GetHttpStatus() != 200) {
    log.Error("fetchDetectInfo http status:{}", r->GetHttpStatus());
    return -1;
  }
  const auto& body = r->GetHttpContentString();
  auto resp = DecodeTaskConfigs(body);
  if (!resp) {
    log.Error("fetchDetectInfo unmarshal err:[{}],resp:[{}]", tools::OneLine(resp.error().text()),
              tools::OneLine(body));
    return -1;
  }
  log.Info(
      "fetchDetectInfo requestid:{}, errcode:{}, succ:{}, pageno:{}, pagetotal:{}, pagesize:{}, "
      "total:{}",
      resp->RequestId, resp->ErrorCode, resp->Success, resp->PageNumber, resp->PageTotal,
      resp->PageSize, resp->Total);
  // Status 200 says only that an answer came. The body has a code and a success flag of its own,
  // and both must be good before tasks are stored.
  if (resp->ErrorCode != 200 || !resp->Success) {
    log.Error("fetchDetectInfo biz err requestid:{}", resp->RequestId);
    return -1;
  }
  for (auto& t : resp->tasks) {
    cache::DetectInfoItem item;
    item.InstanceID = std::to_string(t.Id);
    item.TaskName = std::move(t.TaskName);
    item.TaskType = std::move(t.TaskType);
    item.GroupId = std::to_string(t.GroupId);
    item.GroupName = std::move(t.GroupName);
    // Unreadable JSON data costs a task its target alone: the error is logged and the item is
    // stored with the target left at its default.
    auto target = DetectTarget(t.JsonData);
    if (target) {
      item.TaskTarget = std::move(*target);
    } else {
      log.Error("fetchDetectInfo unmarshal jsondata fail err:{}",
                tools::OneLine(target.error().text()));
    }
    // The key must be copied out first, because the item that holds it is moved in the next call.
    const std::string key = item.InstanceID;
    metrics::gCacheUniInfoStore(detects, key, std::move(item));
  }
  return resp->PageTotal;
}

void fetchDetectInfoWrapper(const metrics::RefreshEnv& env,
                            cache::InfoStore<cache::DetectInfoItem>& detects) {
  const Runtime& rt = env.rt;
  const auto client = env.ClientOrLog("fetchDetectInfoWrapper err info: ");
  if (!client) return;
  const int64_t pages = fetchDetectInfo(rt, detects, *client, "1", "300");
  // Covers a failed first page, which gives -1, as well as a listing that ends with page one.
  if (pages < 2) {
    rt.log().Info("fetchDetectInfoWrapper userid:{} totalpages:{}", env.conf.credential.user_id,
                  pages);
    return;
  }
  // Page one is already stored, so this starts at 2. The results of these pages are not looked at:
  // a failure is logged by fetchDetectInfo and the refresh goes on.
  cache::FetchPagesPaced(2, pages, 25, rt, "detect-page", [&](int64_t page) {
    fetchDetectInfo(rt, detects, *client, std::to_string(page), "300");
  });
}

void FetchDetectInfo(const metrics::RefreshEnv& env,
                     cache::InfoStore<cache::DetectInfoItem>& detects,
                     const config::ObvProduct& product) {
  if (nmsp::FactsOf(product.namespace_).tasks != nmsp::Tasks::kDetection) return;
  // The namespace is part of the update key, so refreshes of different namespaces are tracked
  // apart.
  cache::RunRefreshProtocol(
      env.updates, "FetchDetectInfo", env.keys.cacheDetectInfoUpdateKey + ":" + product.namespace_,
      kDetectInfoInterval, env.rt, [&] { fetchDetectInfoWrapper(env, detects); });
}

}  // namespace obv::detectinfo
