// Account metadata operations of the simulator: monitored hosts and their monitor groups,
// site-monitoring and detection tasks (monitoring service), tag regions and tagged resources
// (tag service), resource groups and resources (resource manager). Answers come from the
// world's accounts; stateless, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloudsim/operation.h"

namespace obv::cloudsim {

class Simulator;

// The service code and resource type of a namespace's resources (as in their ARNs and in
// "ListResources"), or nullopt for a namespace without them.
struct ResourceKind {
  std::string_view service;
  std::string_view type;
};
std::optional<ResourceKind> ResourceKindOf(std::string_view ns);

// "arn:nbx:<service>:<region>:<account>:<type>/<id>".
std::string ResourceArn(const ResourceKind& kind, std::string_view region, std::string_view account,
                        std::string_view id);

SimResponse DescribeMonitoringAgentHosts(const CallContext& call);
SimResponse DescribeMonitorGroupByInstance(const CallContext& call);
SimResponse DescribeSiteMonitorList(const CallContext& call);
SimResponse TaskConfigList(const CallContext& call);
SimResponse DescribeTagRegions(const CallContext& call);
SimResponse ListTagResources(const CallContext& call);
SimResponse ListResourceGroups(const CallContext& call);
SimResponse ListResources(const CallContext& call);

// Registers every operation above.
void RegisterAccountOperations(Simulator& sim);

}  // namespace obv::cloudsim
