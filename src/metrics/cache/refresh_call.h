// The cloud calls of the metadata refreshers: a request to a service's central endpoint, one
// call whose failure is logged in the refreshers' form, and the paced fetch of a listing's
// further pages. Stateless; any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logs/log.h"
#include "sdk/sdk.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/retry.h"

namespace obv::cache {

// A request of `action` (API `version`) to the central endpoint of `service`.
sdk::CommonRequest CentralRequest(sdk::Client& client, std::string_view service,
                                  std::string_view version, std::string_view action,
                                  std::string_view method = "POST",
                                  std::string_view scheme = "http");

// One call of req: the answer, whatever its status; else the failure, logged as
// "<what> req:<request> resp:<answer> err:<error>" (each on one line), followed by the
// throttling pause after throttling and by `otherwise` after any other failure.
tools::Attempt<sdk::CommonResponse> CallLogged(
    sdk::Client& client, sdk::CommonRequest& req, std::string_view what, logs::Logger& log,
    tools::AfterFailure otherwise = tools::AfterFailure::kRetry);

// fetch(page) for the pages first..last, each on a task of its own named `task`, started at
// most `rate` per second; a stop request ends the starting. Returns when every started fetch
// has ended.
void FetchPagesPaced(int64_t first, int64_t last, double rate, const Runtime& rt,
                     const std::string& task, const std::function<void(int64_t page)>& fetch);

}  // namespace obv::cache
