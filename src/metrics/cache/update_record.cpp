/*
 * Keeps the last refresh time of each key behind a mutex and runs a refresh only when that time is
 * old enough. RunRefreshProtocol checks the key, calls the refresh if it is due, then stores the
 * time of the check. Each UpdateRecord method locks for itself, so check, refresh and recording
 * are separate steps and a long refresh does not block other keys.
 */
#include "metrics/cache/update_record.h"

#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/unix_time.h"

namespace obv::cache {

std::optional<int64_t> UpdateRecord::Last(const std::string& key) const {
  tools::MutexLock lock(mu_);
  auto it = record_.find(key);
  if (it == record_.end()) return std::nullopt;
  return it->second;
}

void UpdateRecord::Set(const std::string& key, int64_t at) {
  tools::MutexLock lock(mu_);
  record_.insert_or_assign(key, at);
}

size_t UpdateRecord::Size() const {
  tools::MutexLock lock(mu_);
  return record_.size();
}

UpdateFlag checkLocalUpdateFlag(UpdateRecord& record, const std::string& key,
                                std::chrono::nanoseconds interval, const Runtime& rt) {
  const int64_t now = tools::UnixSeconds(*rt.clock);
  // The cast drops fractions: 90.9 s counts as 90, and an interval below one second becomes 0.
  const int64_t interval_s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  const auto last = record.Last(key);
  // A missing record is tested first, so last is dereferenced only when it holds a time.
  const bool flag = !last || now - *last >= interval_s;
  rt.log().Info("checkLocalUpdateFlag key[{}], querytime[{}], flag[{}]", key, now, flag);
  return {flag, now};
}

void setLocalUpdateFlag(UpdateRecord& record, const std::string& key, int64_t at) {
  record.Set(key, at);
}

void RunRefreshProtocol(UpdateRecord& record, const std::string& name, const std::string& key,
                        std::chrono::nanoseconds interval, const Runtime& rt,
                        const std::function<void()>& refresh, std::string_view skip_line) {
  auto& log = rt.log();
  const auto done = tools::TimeConsumption(name + " done time_usage", rt);
  log.Info("{} start at:{}", name, tools::FormatLocalTime(rt.clock->Now()));
  const UpdateFlag check = checkLocalUpdateFlag(record, key, interval, rt);
  log.Info("{} check local key:[{}], flag:[{}], querytime:[{}]", name, key, check.flag, check.now);
  if (!check.flag) {
    if (!skip_line.empty()) log.Info("{}", skip_line);
  } else {
    refresh();
    // Spacing counts from the check, not the end of the work: a refresh checked at 1000 that takes
    // 20 s is due again at 1060 for a 60 s interval, not at 1080.
    setLocalUpdateFlag(record, key, check.now);
  }
  done();
}

}  // namespace obv::cache
