// The cloud API client: holds one credential and its signer, resolves the domain and region of
// each request, applies time-outs, proxy and certificate check, sends through the HTTP
// transport, retries failed attempts and turns the answer into a CommonResponse or an SdkError.
// Configure a client before sharing it; after that any number of tasks may call
// ProcessCommonRequest at once (each with its own request).
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/auth/credentials/credentials.h"
#include "sdk/auth/signers/signers.h"
#include "sdk/client/call_observer.h"
#include "sdk/client/call_pacing.h"
#include "sdk/config/config.h"
#include "sdk/errors/sdk_error.h"
#include "sdk/requests/request.h"
#include "sdk/responses/response.h"
#include "utils/global_vars/clock.h"
#include "utils/http/transport.h"
#include "utils/tools/mutex.h"

namespace obv::sdk::client {

// The answer (any 2xx status) or the error; a server error carries its answer too.
using CallResult = std::expected<responses::CommonResponse, errors::SdkError>;

class Client {
 public:
  explicit Client(http::Transport& transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  errors::SdkStatus InitWithAccessKey(const std::string& regionId, const std::string& accessKeyId,
                                      const std::string& accessKeySecret);
  errors::SdkStatus InitWithStsToken(const std::string& regionId, const std::string& accessKeyId,
                                     const std::string& accessKeySecret,
                                     const std::string& securityToken);
  errors::SdkStatus InitWithOptions(
      const std::string& regionId, config::Config cfg,
      std::shared_ptr<const auth::credentials::Credential> credential);

  CallResult ProcessCommonRequest(requests::CommonRequest& request);
  CallResult ProcessCommonRequestWithSigner(requests::CommonRequest& request,
                                            const auth::signers::Signer& signer);

  // Settings; set them before the client is shared.
  config::Config& GetConfig() { return config_; }
  void SetCloudSettings(config::CloudSettings cloud) { cloud_ = std::move(cloud); }
  const config::CloudSettings& GetCloudSettings() const { return cloud_; }
  // Time source of the signatures' timestamps.
  void SetClock(Clock& clock) { clock_ = &clock; }
  // Every call waits for its turn with pacing (which outlives the client); null: none.
  void SetPacing(const CallPacing* pacing) { pacing_ = pacing; }
  // Every call is told to observer (which outlives the client); null: none.
  void SetObserver(const CallObserver* observer) { observer_ = observer; }
  void SetConnectTimeout(std::chrono::milliseconds t) { connectTimeout_ = t; }
  void SetReadTimeout(std::chrono::milliseconds t) { readTimeout_ = t; }
  std::chrono::milliseconds GetConnectTimeout() const { return connectTimeout_; }
  std::chrono::milliseconds GetReadTimeout() const { return readTimeout_; }
  void SetHttpProxy(std::string proxy) { httpProxy_ = std::move(proxy); }
  void SetHttpsProxy(std::string proxy) { httpsProxy_ = std::move(proxy); }
  void SetNoProxy(std::string noProxy) { noProxy_ = std::move(noProxy); }
  const std::string& GetHttpProxy() const { return httpProxy_; }
  const std::string& GetHttpsProxy() const { return httpsProxy_; }
  const std::string& GetNoProxy() const { return noProxy_; }
  void SetHTTPSInsecure(bool v) { isInsecure_ = v; }
  bool GetHTTPSInsecure() const { return isInsecure_; }
  void AppendUserAgent(const std::string& key, const std::string& value) {
    userAgent_[key] = value;
  }
  const std::string& GetRegionId() const { return regionId_; }
  // The transport the client sends through (other clients of the same run may share it).
  http::Transport& GetTransport() const { return *transport_; }

  // Host names of the cloud's services under the cloud settings.
  std::string CentralEndpoint(std::string_view service) const;
  std::string RegionalEndpoint(std::string_view service, std::string_view region) const;

  // Endpoint choice for requests without a domain (the exporter's requests always have one).
  std::map<std::string, std::string> EndpointMap;  // region -> endpoint
  std::string EndpointType;                        // "regional" or "central"
  std::string Network;                             // "public", "vpc", ...
  std::string Domain;

 private:
  // The exchange, told to the observer.
  CallResult Observed(requests::CommonRequest& request, const auth::signers::Signer& signer);
  CallResult DoActionWithSigner(requests::CommonRequest& request,
                                const auth::signers::Signer& signer);
  errors::SdkStatus buildRequestWithSigner(requests::CommonRequest& request,
                                           const auth::signers::Signer& signer, http::Request& out);
  std::string resolveDomainOrEmpty(requests::CommonRequest& request, const std::string& regionId,
                                   errors::SdkStatus& err);
  void setTimeout(const requests::CommonRequest& request, http::Request& out) const;
  std::expected<std::string, errors::SdkError> chooseProxy(const std::string& scheme,
                                                           const std::string& host);
  std::string getSendUserAgent(const requests::CommonRequest& request) const;

  http::Transport* transport_;
  Clock* clock_;
  const CallPacing* pacing_ = nullptr;
  const CallObserver* observer_ = nullptr;
  bool isInsecure_ = false;
  std::string regionId_;
  config::Config config_;
  bool hasConfig_ = false;
  config::CloudSettings cloud_;
  std::string httpProxy_, httpsProxy_, noProxy_;
  std::map<std::string, std::string> userAgent_;
  std::shared_ptr<const auth::signers::Signer> signer_;
  std::chrono::milliseconds readTimeout_{0};
  std::chrono::milliseconds connectTimeout_{0};

  // Compiled no-proxy lists by their text (a client sees one or two texts in its life).
  tools::Mutex noProxyMu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::regex>>> noProxyCache_
      ABSL_GUARDED_BY(noProxyMu_);
};

// Tells pacer how a call it paced ended: answered, throttled (counted against the call's turn;
// none: the call went without one) or neither.
void ReportToPacer(tools::Pacer& pacer, const std::optional<tools::Pacer::Turn>& turn,
                   const CallResult& result);

// The check of a proxy URL before use: the URL itself (always with a scheme, "http://" added
// when none is given) or the parse error, whose text hides the proxy password.
Result<std::string> ParseProxyUrl(const std::string& raw);

}  // namespace obv::sdk::client
