// What paces a client's calls: the pacer each request waits for and the stop that ends the
// wait. The client takes its turn before a request is sent (after a stop: at once) and reports
// how the call ended.
// Implementations are shared by every client of a collector and by their tasks.
#pragma once

#include <stop_token>

#include "sdk/requests/request.h"
#include "utils/tools/pacer.h"

namespace obv::sdk::client {

class CallPacing {
 public:
  virtual ~CallPacing() = default;
  // The pacer of req; null: req is not paced.
  virtual tools::Pacer* PacerOf(const requests::CommonRequest& req) const = 0;
  // A stop requested on it ends every wait at once.
  virtual std::stop_token StopToken() const = 0;
};

}  // namespace obv::sdk::client
