/*
 * Builds the address, query, body and log text of cloud API requests in two styles, RPC and ROA. A
 * CommonRequest holds the caller's fields and makes a style-specific view that points back into
 * it, so a change to the base state through either one shows in both. TransToNbxRequest copies the
 * caller's fields into that base state and picks the style, so it has to run again after those
 * fields change. Calls such as BuildUrl create the view only when there is none yet.
 */
#include "sdk/requests/request.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "sdk/config/config.h"
#include "sdk/requests/encoding.h"
#include "utils/tools/ascii_case.h"

namespace obv::sdk::requests {

BaseRequest defaultBaseRequest() {
  BaseRequest b;
  b.Headers["x-sdk-client"] = std::string(config::kSdkClient);
  b.Headers["x-sdk-invoke-type"] = "normal";
  b.Headers["Accept-Encoding"] = "identity";
  return b;
}

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string HostPart(const BaseRequest& b) {
  std::string out = tools::Lower(b.Scheme) + "://" + b.Domain;
  if (!b.Port.empty()) out += ":" + b.Port;
  return out;
}

}  // namespace

StyledRequest::StyledRequest()
    : own_(std::make_unique<BaseRequest>(defaultBaseRequest())), base_(own_.get()) {}

// Leaves own_ null and borrows shared, which must outlive this object.
StyledRequest::StyledRequest(BaseRequest& shared) : base_(&shared) {}

// ---- RPC ----

std::string RpcRequest::BuildQueries() {
  // The "/?" is written even without query parameters. BuildUrl goes through here, so building an
  // RPC URL also refreshes the stored queries.
  base().queries = "/?" + GetUrlFormedMap(base().QueryParams);
  return base().queries;
}

std::string RpcRequest::BuildUrl() { return HostPart(base()) + BuildQueries(); }

// Only FormParams make an RPC body; Content is not consulted.
std::string RpcRequest::GetBodyReader() {
  return base().FormParams.empty() ? std::string() : GetUrlFormedMap(base().FormParams);
}

void RpcRequest::addPathParam(const std::string&, const std::string&) {
  throw std::logic_error("not support");
}

// ---- ROA ----

RoaRequest::RoaRequest()
    : ownPathParams_(std::make_unique<StringMap>()), pathParams_(ownPathParams_.get()) {}

// Both references are borrowed, so path parameters added later on either side are seen by
// buildPath.
RoaRequest::RoaRequest(BaseRequest& shared, StringMap& sharedPathParams)
    : StyledRequest(shared), pathParams_(&sharedPathParams) {}

// A marker is the key in square brackets: "/jobs/[id]" with id "7" gives "/jobs/7". Values go in
// without encoding, and a marker with no parameter stays in the path.
std::string RoaRequest::buildPath() const {
  std::string path = pathPattern;
  for (const auto& [key, value] : *pathParams_) {
    const std::string marker = "[" + key + "]";
    if (const size_t at = path.find(marker); at != std::string::npos) {
      path.replace(at, marker.size(), value);
    }
  }
  return path;
}

std::string RoaRequest::BuildQueries() {
  std::string resource = buildPath();
  if (!base().QueryParams.empty()) {
    resource += '?';
    bool first = true;
    for (const auto& [k, v] : base().QueryParams) {
      if (!first) resource += '&';
      first = false;
      resource += k;
      if (!v.empty()) resource += "=" + v;
    }
  }
  base().queries = resource;
  return resource;
}

// Unlike BuildQueries, this encodes the query through GetUrlFormedMap and leaves the stored
// queries untouched.
std::string RoaRequest::BuildUrl() {
  std::string url = HostPart(base()) + buildPath();
  if (!base().QueryParams.empty()) url += "?" + GetUrlFormedMap(base().QueryParams);
  return url;
}

std::string RoaRequest::GetBodyReader() {
  // Form parameters win over Content when both are set.
  if (!base().FormParams.empty()) return GetUrlFormedMap(base().FormParams);
  return base().Content;
}

void RoaRequest::addPathParam(const std::string& key, const std::string& value) {
  (*pathParams_)[key] = value;
}

// ---- Common ----

CommonRequest::CommonRequest() : BaseRequest(defaultBaseRequest()) {
  Headers["x-sdk-invoke-type"] = "common";
}

// Ontology stays null because the other request's view points into that other request. Declaring
// the copy operations also suppresses the implicit moves, so moving a CommonRequest copies it and
// carries no view along.
CommonRequest::CommonRequest(const CommonRequest& other)
    : BaseRequest(other),
      Version(other.Version),
      ApiName(other.ApiName),
      Product(other.Product),
      ServiceCode(other.ServiceCode),
      PathPattern(other.PathPattern),
      PathParams(other.PathParams) {}

CommonRequest& CommonRequest::operator=(const CommonRequest& other) {
  if (this == &other) return *this;
  static_cast<BaseRequest&>(*this) = other;
  Version = other.Version;
  ApiName = other.ApiName;
  Product = other.Product;
  ServiceCode = other.ServiceCode;
  PathPattern = other.PathPattern;
  PathParams = other.PathParams;
  // The old view may have the wrong style for the new PathPattern, so the next use builds a fresh
  // one.
  Ontology.reset();
  return *this;
}

void CommonRequest::TransToNbxRequest() {
  product = Product;
  actionName = ApiName;
  locationServiceCode = ServiceCode;
  Headers["x-nbx-version"] = Version;
  if (!PathPattern.empty()) {
    // The view shares PathParams by reference but gets its own copy of the pattern, so a later
    // change to PathPattern needs another call.
    auto roa = std::make_unique<RoaRequest>(*this, PathParams);
    roa->pathPattern = PathPattern;
    locationEndpointType.clear();
    if (!ApiName.empty()) Headers["x-nbx-action"] = ApiName;
    Ontology = std::move(roa);
    return;
  }
  version = Version;
  Headers["x-nbx-action"] = ApiName;
  Ontology = std::make_unique<RpcRequest>(*this);
}

NbxRequest& CommonRequest::ontology() {
  if (!Ontology) TransToNbxRequest();
  return *Ontology;
}

// Rebuilds the view first, so the printed style and headers follow the current fields.
std::string CommonRequest::String() {
  TransToNbxRequest();
  std::string out =
      Method + " " + MaskQuerySecrets(Ontology->BuildQueries()) + " " + Upper(Scheme) + "/1.1\n";
  out += "Host: " + Domain + "\n";
  for (const auto& [name, value] : Headers) {
    const bool secret = name == "Authorization" || name == "x-nbx-security-token";
    out += name + ": " + (secret ? std::string(config::kSecretMask) : value) + "\n";
  }
  out += "\n";
  if (!Content.empty()) {
    out += Content + "\n";
  } else {
    for (const auto& [name, value] : FormParams) out += name + ": " + value + "\n";
  }
  return out;
}

std::unique_ptr<CommonRequest> NewCommonRequest() { return std::make_unique<CommonRequest>(); }

}  // namespace obv::sdk::requests
