// The monitoring service's data export: "Cursor" opens a cursor, "BatchExport" returns the
// records from the cursor's position up to now and the next cursor.
//
// Records are generated from the clock, never stored. For a metric with window W (seconds) every
// series has one record per period: Timestamp t = k * W * 1000 (ms), exported once the period
// has ended (t + W*1000 + data_delay <= now). Within a period the series keep the world's order
// (instances in file order, fanned out over multi-valued dimensions). A cursor holds the period
// and the series offset of the next record, so the same cursor always yields the same records
// (a batch that stopped at "now" may grow by what became due since).
//
// Thread-safe: the series tables are built once, on first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloudsim/operation.h"
#include "cloudsim/world.h"

namespace obv::cloudsim {

// The content of a cursor (Base64 of its JSON, optionally after the world's cursor mark).
struct CursorState {
  std::string ns;
  std::string metric;
  int64_t window = 0;    // seconds
  int64_t start_ms = 0;  // period of the next record
  int64_t end_ms = std::numeric_limits<int64_t>::max();
  int64_t offset = 0;  // series index of the next record within that period
  nlohmann::json matchers = nlohmann::json::array();  // [{"Label","Value","Operator"}]
};

std::string EncodeCursor(const CursorState& cursor, std::string_view mark);
Result<CursorState> DecodeCursor(std::string_view text, std::string_view mark);

// The value of a record's statistic:
//   h    = FNV-1a 64-bit hash of  series_key + "/" + metric + "/" + statistic
//   slot = timestamp_ms / 1000 / period
//   value = ((h mod 10000) + (slot mod 10000)) mod 10000, divided by 100
// so 0.00 to 99.99, rising by 0.01 per period. series_key is the record's dimension values
// other than userId, joined by "," (for a plain instance: its id).
double RecordValue(std::string_view series_key, std::string_view metric, std::string_view statistic,
                   int64_t timestamp_ms, int64_t period);

// Appends n / 100 (n < 10000) as JSON writes the double n / 100.0 at its shortest.
void AppendHundredths(std::string& out, uint32_t n);

class MonitorData {
 public:
  explicit MonitorData(const World& world);
  ~MonitorData();

  SimResponse Cursor(const CallContext& call) const;
  SimResponse BatchExport(const CallContext& call) const;

  struct Batch {
    std::string records;  // the JSON records, comma-separated, without brackets
    size_t count = 0;
    CursorState next;
    bool has_next = false;   // more records are due now
    bool exhausted = false;  // the cursor's end is reached: no next cursor
  };
  // The batch of at most `length` records from `cursor` for `account` at time `now`.
  // Fails on a matcher that cannot be applied.
  Result<Batch> Export(const Account& account, const CursorState& cursor, int64_t length,
                       TimePoint now) const;

 private:
  struct SeriesSet;
  struct LazySet;
  const SeriesSet* Find(const Account& account, std::string_view ns, std::string_view metric) const;

  const World& world_;
  std::unordered_map<std::string, std::unique_ptr<LazySet>> sets_;
};

}  // namespace obv::cloudsim
