// The optional push of the exporter's own metrics to the receiver (the `selfmon` section), for
// setups where nothing scrapes /metrics.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/metrics_writer/remote_write.h"
#include "utils/metrics_writer/series.h"
#include "utils/selfmon/exposition.h"
#include "utils/selfmon/registry.h"

namespace obv::exporter {

// One point per sample of the exposition at time t (Unix seconds), labelled with the sample's
// labels, then `extra` (which wins over a sample label of the same name); the label texts are
// kept in storage.
std::vector<metrics_writer::MetricPoint> SelfmonPoints(
    const selfmon::Exposition& exposition, const std::map<std::string, std::string>& extra,
    int64_t t, metrics_writer::SeriesStorage& storage);

// Pushes the registry's metrics every conf.interval seconds until a stop is requested. The
// extra labels are conf.labels, with job="obv-exporter" and instance=<host name> unless given.
void RunSelfmonPush(const selfmon::Registry& registry, const config::ObvSelfmon& conf,
                    const metrics_writer::MetricWriterClient& client, const Runtime& rt);

}  // namespace obv::exporter
