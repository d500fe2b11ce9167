// Request signing: completes a request with the common parameters and headers of its style
// and signs it with HMAC-SHA1. RPC: everything in the query, "Signature" as a query
// parameter. ROA: a resource path, "Authorization: nbx <id>:<signature>". Signing changes the
// request in place; signing it again replaces what the previous signing added.
#pragma once

#include <chrono>
#include <string>

#include "sdk/auth/signers/signers.h"
#include "sdk/errors/sdk_error.h"
#include "sdk/requests/request.h"

namespace obv::sdk::auth {

using Clock = std::chrono::system_clock;

errors::SdkStatus Sign(requests::NbxRequest& request, const signers::Signer& signer,
                       const std::string& regionId, Clock::time_point now);

errors::SdkStatus signRpcRequest(requests::NbxRequest& request, const signers::Signer& signer,
                                 const std::string& regionId, Clock::time_point now);
errors::SdkStatus completeRpcSignParams(requests::NbxRequest& request,
                                        const signers::Signer& signer, const std::string& regionId,
                                        Clock::time_point now);
// Method "&%2F&" and the canonical query (query and form parameters) encoded once more.
std::string buildRpcStringToSign(requests::NbxRequest& request);

errors::SdkStatus signRoaRequest(requests::NbxRequest& request, const signers::Signer& signer,
                                 Clock::time_point now);
void completeROASignParams(requests::NbxRequest& request, const signers::Signer& signer,
                           Clock::time_point now);
// Method, the standard headers, the "x-nbx-" headers and the resource, one per line.
std::string buildRoaStringToSign(requests::NbxRequest& request);

}  // namespace obv::sdk::auth
