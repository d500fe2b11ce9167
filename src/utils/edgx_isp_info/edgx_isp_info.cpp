/*
 * Parses the carrier CSV into a table keyed by edge region id and derives from it a smaller map of
 * city and carrier. The first non-empty line is the header and fixes the column positions for the
 * rows after it. A header without id, city or isp, or a row without an id, fails the whole parse.
 */
#include "utils/edgx_isp_info/edgx_isp_info.h"

#include <fmt/format.h>

#include <vector>

#include "utils/tools/split.h"

namespace obv::embedded {
extern const std::string_view kBuiltinEdgxIspCsv;
}

namespace obv::edgx {
std::string_view BuiltinEdgxIspCsv() { return embedded::kBuiltinEdgxIspCsv; }

Result<EdgxIspTable> ParseEdgxIspCsv(std::string_view csv) {
  EdgxIspTable table;
  int id_col = -1, city_col = -1, chs_col = -1, isp_col = -1;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < csv.size()) {
    size_t end = csv.find('\n', pos);
    if (end == std::string_view::npos) end = csv.size();
    std::string_view line = csv.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (line.empty()) continue;
    const auto cols = tools::Split(line, ',');
    // id_col stays negative until the header is read, so it also marks that state. The header
    // "isp,id,city" gives isp 0, id 1 and city 2, and city_chs stays -1.
    if (id_col < 0) {
      for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] == "id") id_col = static_cast<int>(i);
        if (cols[i] == "city") city_col = static_cast<int>(i);
        if (cols[i] == "city_chs") chs_col = static_cast<int>(i);
        if (cols[i] == "isp") isp_col = static_cast<int>(i);
      }
      if (id_col < 0 || city_col < 0 || isp_col < 0) {
        return Fail("edge carrier table: header must name the columns id, city and isp");
      }
      continue;
    }
    const auto col = [&](int i) {
      // A short row or an absent city_chs column yields an empty field instead of a read past the
      // end.
      return i >= 0 && static_cast<size_t>(i) < cols.size() ? cols[i] : std::string_view();
    };
    if (col(id_col).empty()) {
      return Fail(fmt::format("edge carrier table: line {} has no id", line_no));
    }
    // A repeated id replaces the earlier row.
    table[std::string(col(id_col))] = EdgxIspRow{
        std::string(col(city_col)), std::string(col(chs_col)), std::string(col(isp_col))};
  }
  return table;
}

EdgxCarriers CarriersOf(const EdgxIspTable& table) {
  EdgxCarriers out;
  out.reserve(table.size());
  for (const auto& [id, row] : table) out[id] = EdgxCarrier{row.city, row.isp};
  return out;
}

}  // namespace obv::edgx
