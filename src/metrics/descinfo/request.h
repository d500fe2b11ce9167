// Sending one describe request and checking its answer, shared by the describe, transit-router
// and attachment requests: the call, its status and the answer's request id, each failure
// logged under the caller's name. Stateless; safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "sdk/sdk.h"
#include "utils/global_vars/runtime.h"

namespace obv::descinfo {

enum class SendOutcome { Ok, CallFailed, Not200, Unmarshal };

struct SendResult {
  SendOutcome outcome = SendOutcome::CallFailed;
  std::string body;  // the answer's body when Ok
};

struct SendOptions {
  std::string_view fn;               // the caller's name, first in every line
  bool logBodyLen = false;           // ", resp content len:%v" in the success line
  bool requestIdFromHeader = false;  // an empty "RequestId" falls back to "X-Nbx-Request-Id"
};

// A new request with method, domain, version and action, and scheme "http".
sdk::requests::CommonRequest NewDescRequest(std::string_view method, const std::string& domain,
                                            const std::string& version, const std::string& action);

SendResult SendDescRequest(const std::string& rid, sdk::requests::CommonRequest& req,
                           sdk::Client& client, const SendOptions& opt, const Runtime& rt);

}  // namespace obv::descinfo
