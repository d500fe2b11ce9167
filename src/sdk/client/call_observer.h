// What learns of every call a client makes: the request, how it ended and how long the
// exchange took (the wait for a pacing turn left out).
// Implementations are shared by every client of a collector and called from any task.
#pragma once

#include <chrono>
#include <expected>

#include "sdk/errors/sdk_error.h"
#include "sdk/requests/request.h"
#include "sdk/responses/response.h"

namespace obv::sdk::client {

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void CallEnded(const requests::CommonRequest& req,
                         const std::expected<responses::CommonResponse, errors::SdkError>& result,
                         std::chrono::nanoseconds took) const = 0;
};

}  // namespace obv::sdk::client
