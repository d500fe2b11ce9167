// The cloud API client in one include: requests, the client, responses and errors.
//   sdk::CommonRequest req;  req.Method = "POST";  req.Domain = host;  req.Version = "2019-01-01";
//   req.ApiName = "Cursor";  req.QueryParams["Namespace"] = ns;
//   auto r = client.ProcessCommonRequest(req);
//   if (!r) log(r.error().ErrorCode(), r.error().Error(), r.error().Response().String());
#pragma once

#include "sdk/client/client.h"
#include "sdk/endpoints/endpoints.h"
#include "sdk/errors/sdk_error.h"
#include "sdk/requests/request.h"
#include "sdk/responses/response.h"

namespace obv::sdk {

using client::CallResult;
using client::Client;
using errors::ClientError;
using errors::SdkError;
using errors::ServerError;
using requests::CommonRequest;
using responses::CommonResponse;

}  // namespace obv::sdk
