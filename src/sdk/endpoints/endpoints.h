// Endpoint resolution of the cloud API client: the cloud's central and regional host names,
// the process-wide endpoint map, the endpoint rules, and the resolver chain (location service,
// then the built-in endpoint data). Process-wide state is guarded by reader-writer locks and
// built once; every function is safe from any task.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "sdk/config/config.h"
#include "sdk/errors/sdk_error.h"
#include "sdk/requests/request.h"
#include "utils/tools/error.h"

namespace obv::sdk::endpoints {

// "<service>.<domain>", or the "<service>" entry of the endpoint overrides.
std::string CentralEndpoint(const config::CloudSettings& cloud, std::string_view service);
// "<service>.<region>.<domain>", or the "<service>.<region>" entry of the overrides.
std::string RegionalEndpoint(const config::CloudSettings& cloud, std::string_view service,
                             std::string_view region);

// Key "<lower region>::<lower product>". Nothing in the exporter fills the map.
std::string GetEndpointFromMap(std::string_view regionId, std::string_view product);
void AddEndpointMapping(std::string_view regionId, std::string_view product, std::string endpoint);

// "<product><network>.<domain>", or "<product><network>.<region>.<domain>" for "regional".
Result<std::string> GetEndpointRules(std::string_view regionId, std::string_view endpointType,
                                     std::string_view product, std::string_view network,
                                     std::string_view apiDomain);

using CallResult = std::expected<responses::CommonResponse, errors::SdkError>;

struct ResolveParam {
  std::string Domain;
  std::string Product;
  std::string RegionId;
  std::string LocationProduct;
  std::string LocationEndpointType;
  // Not part of the text form: how the location resolver sends its request, and where to.
  std::function<CallResult(requests::CommonRequest&)> CommonApi;
  std::string LocationEndpoint;

  // The JSON form of the fields above CommonApi.
  std::string String() const;
};

// The first resolver that finds an endpoint wins; none gives "SDK.CanNotResolveEndpoint".
std::expected<std::string, errors::SdkError> Resolve(const ResolveParam& param);

// The built-in endpoint data: {"products": [...]}, parsed once.
const nlohmann::json& EndpointData();
// The lookups of the local resolvers over given endpoint data; empty when nothing matches.
std::string LocalRegionalEndpoint(const nlohmann::json& data, std::string_view product,
                                  std::string_view regionId);
std::string LocalGlobalEndpoint(const nlohmann::json& data, std::string_view product);

// Read time-out in seconds of (product, action) from the built-in table; 0 when absent.
int ApiReadTimeoutSeconds(std::string_view product, std::string_view action);

}  // namespace obv::sdk::endpoints
