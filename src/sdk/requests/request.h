// The cloud API request model. A CommonRequest is filled in by the caller (method, domain,
// version, action, query parameters; for path-style calls a path pattern) and turned into its
// style-specific form, RPC or ROA, by TransToNbxRequest each time it is sent or printed; both
// forms work on the same BaseRequest, so whatever signing adds is visible on the CommonRequest.
// A request is owned by one task at a time: signing changes it in place.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace obv::sdk::requests {

using StringMap = std::map<std::string, std::string>;

struct BaseRequest {
  std::string Scheme;  // "http"/"https" in any case; empty: the client's scheme
  std::string Method = "GET";
  std::string Domain;  // empty: resolved by the client
  std::string Port;    // empty: the scheme's default port
  std::string RegionId;
  std::chrono::milliseconds ReadTimeout{0};     // 0: not set
  std::chrono::milliseconds ConnectTimeout{0};  // 0: not set
  std::optional<bool> isInsecure;
  StringMap userAgent;
  std::string product;
  std::string version;
  std::string actionName;
  std::string AcceptFormat = "JSON";
  StringMap QueryParams;
  StringMap Headers;  // one value each, names kept exactly as given
  StringMap FormParams;
  std::string Content;
  std::string locationServiceCode;
  std::string locationEndpointType;
  std::string queries;       // the query part most recently built
  std::string stringToSign;  // the canonical string most recently signed
};

// The state of a style-specific request created directly (invoke type "normal").
BaseRequest defaultBaseRequest();

// The interface every request kind offers; style-dependent operations are virtual.
class NbxRequest {
 public:
  virtual ~NbxRequest() = default;

  virtual std::string GetStyle() = 0;
  virtual std::string BuildQueries() = 0;
  virtual std::string BuildUrl() = 0;
  // The body to send; empty means no body.
  virtual std::string GetBodyReader() = 0;
  virtual void addPathParam(const std::string& key, const std::string& value) = 0;
  // The request's type name, as shown by "Unknown Request Type: %s".
  virtual std::string TypeName() const = 0;

  virtual BaseRequest& base() = 0;
  const BaseRequest& base() const { return const_cast<NbxRequest*>(this)->base(); }

  const std::string& GetAcceptFormat() const { return base().AcceptFormat; }
  const std::string& GetActionName() const { return base().actionName; }
  std::chrono::milliseconds GetConnectTimeout() const { return base().ConnectTimeout; }
  const std::string& GetContent() const { return base().Content; }
  const std::string& GetDomain() const { return base().Domain; }
  const StringMap& GetFormParams() const { return base().FormParams; }
  std::optional<bool> GetHTTPSInsecure() const { return base().isInsecure; }
  const StringMap& GetHeaders() const { return base().Headers; }
  const std::string& GetLocationEndpointType() const { return base().locationEndpointType; }
  const std::string& GetLocationServiceCode() const { return base().locationServiceCode; }
  const std::string& GetMethod() const { return base().Method; }
  const std::string& GetPort() const { return base().Port; }
  const std::string& GetProduct() const { return base().product; }
  const StringMap& GetQueryParams() const { return base().QueryParams; }
  std::chrono::milliseconds GetReadTimeout() const { return base().ReadTimeout; }
  const std::string& GetRegionId() const { return base().RegionId; }
  const std::string& GetScheme() const { return base().Scheme; }
  const std::string& GetStringToSign() const { return base().stringToSign; }
  const StringMap& GetUserAgent() const { return base().userAgent; }
  const std::string& GetVersion() const { return base().version; }

  void SetConnectTimeout(std::chrono::milliseconds t) { base().ConnectTimeout = t; }
  void SetContent(std::string c) { base().Content = std::move(c); }
  void SetDomain(std::string d) { base().Domain = std::move(d); }
  void SetHTTPSInsecure(bool v) { base().isInsecure = v; }
  void SetReadTimeout(std::chrono::milliseconds t) { base().ReadTimeout = t; }
  void SetScheme(std::string s) { base().Scheme = std::move(s); }
  void SetStringToSign(std::string s) { base().stringToSign = std::move(s); }
  void SetVersion(std::string v) { base().version = std::move(v); }

  void addFormParam(const std::string& k, const std::string& v) { base().FormParams[k] = v; }
  void addHeaderParam(const std::string& k, const std::string& v) { base().Headers[k] = v; }
  void addQueryParam(const std::string& k, const std::string& v) { base().QueryParams[k] = v; }
};

// A style-specific form: works on a state of its own or on another request's.
class StyledRequest : public NbxRequest {
 public:
  using NbxRequest::base;
  BaseRequest& base() override { return *base_; }

 protected:
  StyledRequest();                              // a request of its own
  explicit StyledRequest(BaseRequest& shared);  // a view of another request's state

 private:
  std::unique_ptr<BaseRequest> own_;
  BaseRequest* base_;
};

// All parameters in the query; the signature is a query parameter.
class RpcRequest final : public StyledRequest {
 public:
  RpcRequest() = default;
  explicit RpcRequest(BaseRequest& shared) : StyledRequest(shared) {}

  std::string GetStyle() override { return "RPC"; }
  std::string BuildQueries() override;
  std::string BuildUrl() override;
  std::string GetBodyReader() override;
  // A programming error: RPC requests have no path.
  void addPathParam(const std::string& key, const std::string& value) override;
  std::string TypeName() const override { return "RpcRequest"; }
};

// A resource path; the signature goes into the "Authorization" header.
class RoaRequest final : public StyledRequest {
 public:
  RoaRequest();
  RoaRequest(BaseRequest& shared, StringMap& sharedPathParams);

  std::string pathPattern;
  StringMap& PathParams() { return *pathParams_; }

  std::string GetStyle() override { return "ROA"; }
  // The resource: the path, then "?" and the sorted raw "name=value" pairs (the bare name for
  // an empty value). This is what the signature covers.
  std::string BuildQueries() override;
  std::string BuildUrl() override;
  std::string GetBodyReader() override;
  void addPathParam(const std::string& key, const std::string& value) override;
  std::string TypeName() const override { return "RoaRequest"; }

  // The path pattern with every path parameter substituted.
  std::string buildPath() const;

 private:
  std::unique_ptr<StringMap> ownPathParams_;
  StringMap* pathParams_;
};

// The generic request of every call the exporter makes.
class CommonRequest final : public BaseRequest, public NbxRequest {
 public:
  CommonRequest();  // the state NewCommonRequest gives
  // Copies carry the fields; the style-specific form is rebuilt on demand.
  CommonRequest(const CommonRequest& other);
  CommonRequest& operator=(const CommonRequest& other);

  std::string Version;
  std::string ApiName;
  std::string Product;
  std::string ServiceCode;
  std::string PathPattern;
  StringMap PathParams;
  std::unique_ptr<NbxRequest> Ontology;

  // ROA when PathPattern is set, RPC otherwise; sets the "x-nbx-version" and "x-nbx-action"
  // headers. Gives the same result each time.
  void TransToNbxRequest();
  // The text form used in failure logs, with the security token and the signature masked.
  std::string String();

  std::string GetStyle() override { return ontology().GetStyle(); }
  std::string BuildQueries() override { return ontology().BuildQueries(); }
  std::string BuildUrl() override { return ontology().BuildUrl(); }
  std::string GetBodyReader() override { return ontology().GetBodyReader(); }
  void addPathParam(const std::string& key, const std::string& value) override {
    PathParams[key] = value;
  }
  std::string TypeName() const override { return "CommonRequest"; }
  using NbxRequest::base;
  BaseRequest& base() override { return *this; }

 private:
  NbxRequest& ontology();
};

std::unique_ptr<CommonRequest> NewCommonRequest();

}  // namespace obv::sdk::requests
