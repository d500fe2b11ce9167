/*
 * Sends one describe request and sorts the result into four outcomes, of which Ok alone carries a
 * body. NewDescRequest makes the basic request, and SendDescRequest sends it and then checks the
 * call, the HTTP status and the JSON in that order. The first check that fails writes its log line
 * and ends the function.
 */
#include "metrics/descinfo/request.h"

#include <fmt/format.h>

#include "metrics/descinfo/desc_record.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_read.h"

namespace obv::descinfo {

sdk::requests::CommonRequest NewDescRequest(std::string_view method, const std::string& domain,
                                            const std::string& version, const std::string& action) {
  sdk::requests::CommonRequest req;
  req.Method = std::string(method);
  req.Domain = domain;
  req.Version = version;
  req.ApiName = action;
  req.Scheme = "http";
  return req;
}

SendResult SendDescRequest(const std::string& rid, sdk::requests::CommonRequest& req,
                           sdk::Client& client, const SendOptions& opt, const Runtime& rt) {
  const auto start = rt.clock->Now();
  auto resp = client.ProcessCommonRequest(req);
  // Taken right after the call, so the logged time covers the request and not the decoding below.
  const std::string took = tools::FormatDuration(rt.clock->Now() - start);
  auto& log = rt.log();
  if (!resp) {
    log.Error("{} fail logid:{}, req:{}, resp:{}, err:{}, time_usage:{}", opt.fn, rid,
              tools::OneLine(req.String()), tools::OneLine(resp.error().Response().String()),
              tools::OneLine(resp.error().Error()), took);
    return {SendOutcome::CallFailed, {}};
  }
  if (resp->GetHttpStatus() != 200) {
    log.Error("{} not200 logid:{}, httpstatus:{}, time_usage:{}", opt.fn, rid,
              resp->GetHttpStatus(), took);
    return {SendOutcome::Not200, {}};
  }
  const std::string& body = resp->GetHttpContentString();
  std::string requestId;
  Status err;
  // Reads no more than the request id, which also proves that the body is a JSON object. The
  // caller gets the raw text and decodes the rest itself.
  if (auto parsed = tools::ParseJsonObject(body)) {
    tools::JsonFields f(*parsed);
    err = f.Str("RequestId", requestId).Err();
  } else {
    err = parsed.error();
  }
  if (err) {
    log.Error("{} unmarshal fail logid:{}, err:{}, resp:{}, time_usage:{}", opt.fn, rid,
              err->text(), tools::Excerpt(body), took);
    return {SendOutcome::Unmarshal, {}};
  }
  // A header can have several values, and the first one counts. If this source is empty too, the
  // outcome is still Ok, because the id is used for the log line alone.
  if (requestId.empty() && opt.requestIdFromHeader) {
    const auto& headers = resp->GetHttpHeaders();
    if (auto it = headers.find("X-Nbx-Request-Id"); it != headers.end() && !it->second.empty()) {
      requestId = it->second.front();
    }
  }
  if (opt.logBodyLen) {
    log.Info("{} resp logid:{}, requestId:{}, time_usage:{}, resp content len:{}", opt.fn, rid,
             requestId, took, body.size());
  } else {
    log.Info("{} resp logid:{}, requestId:{}, time_usage:{}", opt.fn, rid, requestId, took);
  }
  return {SendOutcome::Ok, body};
}

}  // namespace obv::descinfo
