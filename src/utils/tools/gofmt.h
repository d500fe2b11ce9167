// Value texts in the form the system prints them: durations (1.5s, 250ms, 2m3.004s),
// local times (2024-03-09 17:05:01.042), maps (map[a:1 b:2]), lists ([a b]).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace obv::tools {

std::string FormatDuration(std::chrono::nanoseconds d);
// Year-month-day hours:minutes:seconds.milliseconds in local time.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);
std::string FormatList(const std::vector<std::string>& items);
// A float as "%v" prints it: shortest digits; exponent form (1e+06, 1.5e-05) when the
// decimal exponent is below -4 or at least 6.
std::string FormatFloat(double v);
// A decoded JSON value as "%v" prints it: text unchanged, numbers as FormatFloat, true/false,
// null as "<nil>", objects as map[k:v ...] (sorted keys), arrays as [a b].
std::string FormatJsonValue(const nlohmann::json& v);

template <typename V>
std::string FormatMap(const std::map<std::string, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{}", k, v);
  }
  out += ']';
  return out;
}

}  // namespace obv::tools
