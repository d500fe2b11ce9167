// Exported records to data points: cursorDataParse turns one decoded "BatchExport" answer of
// one query into ObvMetric points (generic path with the per-namespace instance-id rules,
// site-monitoring path, log-monitoring v2 path). Pure apart from log lines; reads only
// read-only tables and the collector's configuration, so any number of tasks may parse.
#pragma once

#include <string>
#include <string_view>

#include "metrics/batch/batch_export.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "metrics/obvmetrics/obv_metric.h"
#include "metrics/obvmetrics/query_dim.h"
#include "utils/config/namespace_conf.h"
#include "utils/config/obv_conf.h"
#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::metrics {

using obvmetrics::LabelSet;
using obvmetrics::ObvMetric;
using obvmetrics::ObvMetricList;
using obvmetrics::obvMetricQueryDim;
using obvmetrics::ObvMetricValue;

// What parsing reads of its collector: the namespace rules, the configuration and the service
// endpoint as the pull tasks rewrite it.
struct ParseContext {
  const config::ObvNamespaceConf& ObvNmspConf;
  const config::ObvConf& ObvProdConf;
  const ServiceEndpoint& Endpoint;
};

// Replaces each of . - / \ blank + by '_'; every other byte is kept.
std::string RefineMetricName(std::string_view metric);

// The points of resp (null: none), in record order. Never fails; problems are logged. A
// point's distinct id names its series: labels written as name=value followed by ','. Generic
// path: the record's dimensions in record order, then "val_label" when there are several
// statistics; site monitoring: the point's labels in name order.
ObvMetricList cursorDataParse(const ParseContext& mc, const BEResponse* resp,
                              const obvMetricQueryDim& q, const Runtime& app);
ObvMetricList cursorDataParseNetworkMonitor(const ParseContext& mc, const BEResponse& resp,
                                            const obvMetricQueryDim& q, const Runtime& app);
// Log-monitoring v2: a point per numeric measurement. Times are seconds (a record time of at
// least 10^11 is taken as milliseconds); the distinct id is the point's labels in name order,
// each written as name=value followed by ',', so each label set is its own series.
ObvMetricList cursorDataParseNbxLogMonitorV2(const ParseContext& mc, const BEResponse& resp,
                                             const obvMetricQueryDim& q, const Runtime& app);

// The number stored under exactly name (not beginning with '_') in the record's measurements.
Result<double> getRecordValueByValField(const ParseContext& mc, const obvMetricQueryDim& q,
                                        std::string_view name, const BEMetricStat& rec,
                                        const Runtime& app);

}  // namespace obv::metrics
