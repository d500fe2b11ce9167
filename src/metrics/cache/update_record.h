// The update flags that space the metadata refreshes: per update key the time of the last
// refresh, and the protocol every refresher follows around its work. The record is shared by
// the refreshers of one collector; every operation may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/global_vars/runtime.h"
#include "utils/tools/mutex.h"

namespace obv::cache {

class UpdateRecord {
 public:
  // Unix seconds of the last refresh under key, if any.
  std::optional<int64_t> Last(const std::string& key) const;
  void Set(const std::string& key, int64_t at);
  size_t Size() const;

 private:
  mutable tools::Mutex mu_;
  std::unordered_map<std::string, int64_t> record_ ABSL_GUARDED_BY(mu_);
};

struct UpdateFlag {
  bool flag = false;  // true: the refresh is due
  int64_t now = 0;    // Unix seconds of the check; record it when the refresh ran
};

// Due when the key has no record or its record is at least interval (whole seconds) old.
// Logs the check; does not change the record.
UpdateFlag checkLocalUpdateFlag(UpdateRecord& record, const std::string& key,
                                std::chrono::nanoseconds interval, const Runtime& rt);
// Records the time of a refresh that started at `at` (the `now` of its check).
void setLocalUpdateFlag(UpdateRecord& record, const std::string& key, int64_t at);

// The refresh protocol every metadata refresher follows: logs "<name> start at:<time>", checks
// the update flag of key ("<name> check local key:[..], flag:[..], querytime:[..]"), runs
// refresh when due (else logs skip_line, when given), records the check's time whether the
// refresh fetched anything or not, and logs "<name> done time_usage <elapsed>" on every path.
void RunRefreshProtocol(UpdateRecord& record, const std::string& name, const std::string& key,
                        std::chrono::nanoseconds interval, const Runtime& rt,
                        const std::function<void()>& refresh, std::string_view skip_line = {});

}  // namespace obv::cache
