// What the cloud simulator generates, computed independently for tests: the value of a record
// and the slots a cursor covers.
#pragma once

#include <cstdint>
#include <string>

namespace obv::it {

// The simulator's documented value of statistic stat of metric for the series key at the
// record time ts_ms with period window_s: 0.00 to 99.99.
double SimValue(const std::string& key, const std::string& metric, const std::string& stat,
                int64_t ts_ms, int64_t window_s);

int64_t NowSeconds();

}  // namespace obv::it
