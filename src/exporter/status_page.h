// The operator's endpoints over the self-metrics: "/metrics" (Prometheus text format 0.0.4),
// "/ready" (200 "ready", else 503 "not ready: <reason>") and "/status" (an HTML page without
// outside assets or scripts; "/status?format=json" gives the same as JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "exporter/http_endpoints.h"
#include "utils/selfmon/registry.h"

namespace obv::exporter {

// The status page of Registry::Status().
std::string StatusHtml(const nlohmann::json& status);

// Registers the three paths; the registry outlives the server.
void RegisterSelfEndpoints(Endpoints& endpoints, const selfmon::Registry& registry);

}  // namespace obv::exporter
