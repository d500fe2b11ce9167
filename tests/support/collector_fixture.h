// Run contexts and collectors for unit tests: a configuration text loaded as a start loads
// it (plain reader, then the full loader for its first credential). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/collector/collector.h"
#include "metrics/metrics_loader/metric_context.h"
#include "support/test_app.h"
#include "utils/config/conf_loader.h"

namespace obv::testing {

inline Result<std::shared_ptr<metrics::MetricContext>> LoadContext(TestApp& t,
                                                                   const std::string& yaml) {
  auto conf = config::LoadConfigSimple(yaml, false);
  if (!conf) return std::unexpected(conf.error());
  return metrics::LoadConfig(std::move(*conf), t.app(), *t.app().Profile);
}

}  // namespace obv::testing
