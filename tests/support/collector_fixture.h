// Collector configurations and collectors for unit tests: a configuration text loaded as a start
// loads it (plain reader, then the full loader for its first credential). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/collector/collector.h"
#include "metrics/metrics_loader/collector_config.h"
#include "support/test_app.h"
#include "utils/config/conf_loader.h"

namespace obv::testing {

inline Result<metrics::CollectorConfig> LoadContext(TestApp& t, const std::string& yaml) {
  auto conf = config::LoadConfigSimple(yaml, false);
  if (!conf) return std::unexpected(conf.error());
  return metrics::LoadConfig(std::move(*conf), t.app(), t.profile());
}

// A collector of config on t's runtime and tables, reaching everything through transport.
inline std::unique_ptr<metrics::Collector> MakeCollector(TestApp& t,
                                                         metrics::CollectorConfig config,
                                                         http::Transport& transport) {
  static const edgx::EdgxCarriers kNoCarriers;
  return std::make_unique<metrics::Collector>(std::move(config), t.app(), t.profile_ptr(),
                                              kNoCarriers, transport);
}

}  // namespace obv::testing
