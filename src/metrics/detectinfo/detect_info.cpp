#include "metrics/detectinfo/detect_info.h"

#include "metrics/cache/info_cache.h"
#include "metrics/metrics_loader/build_client.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/defer.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"
#include "utils/tools/paged_answer.h"
#include "utils/tools/task_group.h"
#include "utils/tools/token_bucket.h"

namespace obv::detectinfo {
namespace {

using metrics::MetricContext;

struct TaskConfig {
  int64_t Id = 0, GroupId = 0;
  std::string TaskType, TaskName, GroupName, JsonData;
};

struct TaskConfigListResp : tools::PagedAnswer {
  std::vector<TaskConfig> tasks;
};

Result<TaskConfigListResp> DecodeTaskConfigs(const std::string& body) {
  auto root = tools::ParseJsonObject(body);
  if (!root) return std::unexpected(root.error());
  using enum tools::PagedField;
  TaskConfigListResp r;
  tools::JsonFields f(*root);
  tools::ReadPagedAnswer(
      f, r, {kRequestId, kPageSize, kPageNumber, kPageTotal, kTotal, kErrorCode, kSuccess});
  for (const auto* e : f.Array({"TaskList", "NodeTaskConfig"})) {
    TaskConfig t;
    tools::JsonFields tf(*e, "NodeTaskConfig");
    tf.Int("Id", t.Id)
        .Str("TaskType", t.TaskType)
        .Str("TaskName", t.TaskName)
        .Int("GroupId", t.GroupId)
        .Str("GroupName", t.GroupName)
        .Str("JsonData", t.JsonData);
    if (tf.Err()) return std::unexpected(*tf.Err());
    r.tasks.push_back(std::move(t));
  }
  if (f.Err()) return std::unexpected(*f.Err());
  return r;
}

}  // namespace

Result<std::string> DetectTarget(std::string_view jsonData) {
  if (jsonData.empty()) return std::string();
  auto data = tools::ParseJsonObject(jsonData);
  if (!data) return std::unexpected(data.error());
  std::string target;
  for (const char* member : {"uri", "host"}) {
    auto it = data->find(member);
    if (it != data->end() && it->is_string()) target += it->get<std::string>();
  }
  return target;
}

int64_t fetchDetectInfo(MetricContext& mc, sdk::Client& client, const std::string& pageNumber,
                        const std::string& pageSize, const AppContext& app) {
  auto& log = app.log();
  sdk::CommonRequest req;
  req.Method = "POST";
  req.Scheme = "http";
  req.Domain = client.CentralEndpoint("monitor");
  req.Version = "2018-03-08";
  req.ApiName = "TaskConfigList";
  req.QueryParams["PageNumber"] = pageNumber;
  req.QueryParams["PageSize"] = pageSize;
  auto r = client.ProcessCommonRequest(req);
  if (!r) {
    log.Error("fetchDetectInfo fail req:{} resp:{} err:{}", tools::OneLine(req.String()),
              tools::OneLine(r.error().Response().String()), tools::OneLine(r.error().Error()));
    return -1;
  }
  if (r->GetHttpStatus() != 200) {
    log.Error("fetchDetectInfo http status:{}", r->GetHttpStatus());
    return -1;
  }
  const auto& body = r->GetHttpContentString();
  auto resp = DecodeTaskConfigs(body);
  if (!resp) {
    log.Error("fetchDetectInfo unmarshal err:[{}],resp:[{}]", tools::OneLine(resp.error().text()),
              body);
    return -1;
  }
  log.Info(
      "fetchDetectInfo requestid:{}, errcode:{}, succ:{}, pageno:{}, pagetotal:{}, pagesize:{}, "
      "total:{}",
      resp->RequestId, resp->ErrorCode, resp->Success, resp->PageNumber, resp->PageTotal,
      resp->PageSize, resp->Total);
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
    auto target = DetectTarget(t.JsonData);
    if (target) {
      item.TaskTarget = std::move(*target);
    } else {
      log.Error("fetchDetectInfo unmarshal jsondata fail err:{}",
                tools::OneLine(target.error().text()));
    }
    const std::string key = item.InstanceID;
    metrics::gCacheUniInfoStore(mc, key, std::move(item), app);
  }
  return resp->PageTotal;
}

void fetchDetectInfoWrapper(MetricContext& mc, const AppContext& app, http::Transport& transport) {
  auto client = metrics::buildClient(mc, mc.ObvProdConf.credential, false, app, transport);
  if (!client) {
    app.log().Error("fetchDetectInfoWrapper err info: {}", tools::StringfyError(client.error()));
    return;
  }
  const int64_t pages = fetchDetectInfo(mc, **client, "1", "300", app);
  if (pages < 2) {
    app.log().Info("fetchDetectInfoWrapper userid:{} totalpages:{}",
                   mc.ObvProdConf.credential.user_id, pages);
    return;
  }
  tools::TokenBucket limiter(25, *app.clock);
  const auto token = app.stop;
  tools::TaskGroup tasks;
  for (int64_t page = 2; page <= pages; ++page) {
    if (!limiter.Take(token)) break;
    tasks.Spawn("detect-page",
                [&, page] { fetchDetectInfo(mc, **client, std::to_string(page), "300", app); });
  }
}

void FetchDetectInfo(MetricContext& mc, const config::ObvProduct& product, const AppContext& app,
                     http::Transport& transport) {
  if (nmsp::FactsOf(product.namespace_).tasks != nmsp::Tasks::kDetection) return;
  metrics::RunRefreshProtocol(
      mc, "FetchDetectInfo", mc.cacheDetectInfoUpdateKey + ":" + product.namespace_,
      kDetectInfoInterval, app, [&] { fetchDetectInfoWrapper(mc, app, transport); });
}

}  // namespace obv::detectinfo
