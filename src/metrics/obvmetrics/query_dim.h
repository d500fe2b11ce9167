// The query of one pull task: which metric of which product it exports, with the statistics
// to read and the period. Built once per task; read-only afterwards.
#pragma once

#include <string>
#include <vector>

#include "utils/config/obv_conf.h"

namespace obv::obvmetrics {

struct obvMetricQueryDim {
  config::ObvProduct Product;
  std::string Metric;
  std::string Dimension;  // merged dimension text, shown in the task's start line
  std::vector<std::string> FmtStatistics;
  std::string Period;  // decimal seconds
};

}  // namespace obv::obvmetrics
