/*
 * A call runs from ProcessCommonRequest through an optional pacing wait and an optional observer
 * into DoActionWithSigner, which builds and signs the HTTP request, picks a proxy, sends, and
 * repeats after transport failures and 5xx answers. The caller's request is changed on the way:
 * domain, scheme and headers are filled in, and the texts to mask are read back from it after
 * signing. ProcessCommonRequest needs an Init call that succeeded before it, while
 * ProcessCommonRequestWithSigner gets its signer from the caller. Settings are read without a
 * lock; the cache of compiled no-proxy lists is the one member guarded by a mutex.
 */
#include "sdk/client/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "sdk/auth/sign.h"
#include "sdk/client/no_proxy.h"
#include "sdk/endpoints/endpoints.h"
#include "sdk/requests/encoding.h"
#include "utils/tools/ascii_case.h"
#include "utils/tools/split.h"
#include "utils/tools/url_mask.h"

namespace obv::sdk::client {

namespace {

// "^[a-zA-Z0-9_-]+$"
bool ValidRegionId(std::string_view s) {
  // all_of is true for an empty range, so the "+" of the pattern needs this test of its own.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; });
}

// An unset variable and one set to nothing both come back as "", which chooseProxy takes as not
// configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 0x7f can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Path and query of a URL ("scheme://host/path?query" -> "/path?query").
std::string PathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string HostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// DebugRequest prints kSecretMask in place of the values of these headers; a new header that
// carries a credential has to be added here.
bool IsSecretHeader(std::string_view name) {
  return name == "Authorization" || name == "x-nbx-security-token";
}

// Headers pass through a map first, so the lines come out in name order and repeated names share
// one line: values a and b print as "[a b]".
void DebugRequest(const http::Request& req, int retryTimes) {
  if (!config::DebugEnabled()) return;
  config::Debugf("> {} {} {}", req.method, requests::MaskQuerySecrets(PathOf(req.url)), "HTTP/1.1");
  config::Debugf("> Host: {}", HostOf(req.url));
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [k, v] : req.headers) {
    sorted[k].push_back(IsSecretHeader(k) ? std::string(config::kSecretMask) : v);
  }
  for (const auto& [k, values] : sorted) {
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : " ") + v;
    config::Debugf("> {}: [{}]", k, joined);
  }
  config::Debugf(">");
  config::Debugf(" Retry Times: {}.", retryTimes);
}

// An answer can repeat what was sent, so each joined header value is searched for the texts in
// masked, which come from SecretsOf.
void DebugResponse(const http::Response& resp, const std::vector<std::string>& masked) {
  if (!config::DebugEnabled()) return;
  std::string status = std::to_string(resp.status);
  if (const auto reason = http::StatusText(resp.status); !reason.empty()) {
    status += " " + std::string(reason);
  }
  config::Debugf("< {} {}", "HTTP/1.1", status);
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [k, v] : resp.headers) {
    grouped[responses::CanonicalHeaderKey(k)].push_back(v);
  }
  for (const auto& [k, values] : grouped) {
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : " ") + v;
    config::Debugf("< {}: [{}]", k, responses::MaskValues(joined, masked));
  }
  config::Debugf("<");
}

// The values that no text of this request may show: the signer's extra values (a security
// token) and the signature.
std::vector<std::string> SecretsOf(const requests::CommonRequest& request,
                                   const auth::signers::Signer& signer) {
  // Call this after signing, as it reads the signature out of the request. Each retry signs anew,
  // so a list made for an earlier attempt does not hold the current signature.
  std::vector<std::string> out;
  for (const auto& [k, v] : signer.GetExtraParam()) out.push_back(v);
  if (auto it = request.QueryParams.find("Signature"); it != request.QueryParams.end()) {
    out.push_back(it->second);
  }
  if (auto it = request.Headers.find("Authorization"); it != request.Headers.end()) {
    // The text behind the last colon counts as the signature: "X id:abc" adds "abc". Without a
    // colon nothing is added.
    const size_t colon = it->second.rfind(':');
    if (colon != std::string::npos) out.push_back(it->second.substr(colon + 1));
  }
  return out;
}

}  // namespace

// The checks go from the whole text to its parts: characters, percent escapes, scheme, then host
// and port. The first one that fails decides the message.
Result<std::string> ParseProxyUrl(const std::string& raw) {
  const auto fail = [&](std::string_view reason) {
    return Fail("parse \"" + tools::MaskUrlPassword(raw) + "\": " + std::string(reason));
  };
  // A piece of raw quoted in a reason, unless raw holds a password the piece may be part of.
  const bool has_password = !tools::UrlPassword(raw).empty();
  const auto quoted = [&](const std::string& piece) {
    return has_password ? std::string() : " \"" + piece + "\"";
  };
  // The whole text is scanned, user part and path included, not just the host.
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("net/url: invalid control character in URL");
    if (c == ' ') return fail("invalid character \" \" in host name");
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // The length is tested before the digits are read. For "a%4" the sign is at 1 and 1 + 2 >= 3,
    // so the text is refused without touching raw[i + 2].
    if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) {
      return fail("invalid URL escape" +
                  quoted(raw.substr(i, std::min<size_t>(3, raw.size() - i))));
    }
  }
  std::string url = raw;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    url = "http://" + url;
    // 4 is the length of "http", so scheme_end fits the text just put in front.
    scheme_end = 4;
  }
  const std::string scheme = url.substr(0, scheme_end);
  // This happens when raw begins with "://".
  if (scheme.empty()) return fail("missing protocol scheme");
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
      })) {
    return fail("first path segment in URL cannot contain colon");
  }
  std::string authority = HostOf(url);
  // The last "@" ends the user part, so a password that holds one itself, as in "u:p@q@h:80",
  // still leaves "h:80".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    authority = authority.substr(at + 1);
  }
  std::string port;
  // An IPv6 host in brackets has colons of its own, so brackets are handled before the search for
  // the last colon, which would otherwise split the address.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid port after host");
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    // port keeps its colon so that the error can quote it, and the digit test starts one character
    // later. "h:80a" is refused, while "h:" has no characters left to test and passes.
    port = authority.substr(colon);
    if (!std::all_of(port.begin() + 1, port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return fail("invalid port" + quoted(port) + " after host");
    }
  }
  // The URL goes back with its user part; authority was a working copy for the checks.
  return url;
}

// Only the address of transport is kept, so the transport must outlive the client.
Client::Client(http::Transport& transport) : transport_(&transport), clock_(&RealClock()) {}

errors::SdkStatus Client::InitWithAccessKey(const std::string& regionId,
                                            const std::string& accessKeyId,
                                            const std::string& accessKeySecret) {
  // Until InitWithOptions has stored a configuration, this resets config_ to the defaults, so
  // changes made through GetConfig() belong after the first Init call. Later Init calls keep what
  // is there.
  if (!hasConfig_) config_ = config::NewConfig();
  return InitWithOptions(
      regionId, config_,
      std::make_shared<auth::credentials::AccessKeyCredential>(accessKeyId, accessKeySecret));
}

errors::SdkStatus Client::InitWithStsToken(const std::string& regionId,
                                           const std::string& accessKeyId,
                                           const std::string& accessKeySecret,
                                           const std::string& securityToken) {
  if (!hasConfig_) config_ = config::NewConfig();
  return InitWithOptions(regionId, config_,
                         std::make_shared<auth::credentials::StsTokenCredential>(
                             accessKeyId, accessKeySecret, securityToken));
}

// A bad region is refused before anything changes. A null or unsupported credential is reported
// after region and configuration have been stored, and signer_ then keeps its earlier value.
errors::SdkStatus Client::InitWithOptions(
    const std::string& regionId, config::Config cfg,
    std::shared_ptr<const auth::credentials::Credential> credential) {
  // An empty region is accepted, since a request may bring its own RegionId.
  if (!regionId.empty() && !ValidRegionId(regionId)) {
    return errors::SdkError(obv::Error("regionId contains invalid characters"));
  }
  regionId_ = regionId;
  config_ = std::move(cfg);
  hasConfig_ = true;
  if (!credential) {
    return errors::SdkError(errors::NewClientError(
        errors::UnsupportedCredentialErrorCode, errors::UnsupportedCredentialErrorMessage("nil")));
  }
  auto signer = auth::signers::NewSignerWithCredential(*credential);
  if (!signer) return signer.error();
  signer_ = std::move(*signer);
  return std::nullopt;
}

CallResult Client::ProcessCommonRequest(requests::CommonRequest& request) {
  // Without this test a client that has not been initialised would dereference a null signer.
  if (!signer_) {
    return std::unexpected(errors::SdkError(obv::Error("client has no credential")));
  }
  return ProcessCommonRequestWithSigner(request, *signer_);
}

CallResult Client::ProcessCommonRequestWithSigner(requests::CommonRequest& request,
                                                  const auth::signers::Signer& signer) {
  // Done once per call, before the pacer is chosen and outside the retry loop.
  request.TransToNbxRequest();
  tools::Pacer* pacer = pacing_ != nullptr ? pacing_->PacerOf(request) : nullptr;
  if (pacer == nullptr) return Observed(request, signer);
  // A stop ends the wait and the call goes ahead: the work of a stopping task still gets done.
  const auto turn = pacer->Acquire(pacing_->StopToken());
  // The wait is over before Observed starts its clock, so it is not part of the duration the
  // observer gets. One turn covers the call with all its retries.
  auto result = Observed(request, signer);
  ReportToPacer(*pacer, turn, result);
  return result;
}

// The measured time spans all of DoActionWithSigner: finding the domain, signing and every
// attempt.
CallResult Client::Observed(requests::CommonRequest& request, const auth::signers::Signer& signer) {
  if (observer_ == nullptr) return DoActionWithSigner(request, signer);
  const auto start = clock_->Now();
  auto result = DoActionWithSigner(request, signer);
  observer_->CallEnded(request, result, clock_->Now() - start);
  return result;
}

void ReportToPacer(tools::Pacer& pacer, const std::optional<tools::Pacer::Turn>& turn,
                   const CallResult& result) {
  if (result) {
    pacer.Succeeded();
  } else if (turn && result.error().Throttled()) {
    pacer.Throttled(*turn);
  }
}

std::string Client::CentralEndpoint(std::string_view service) const {
  return endpoints::CentralEndpoint(cloud_, service);
}

std::string Client::RegionalEndpoint(std::string_view service, std::string_view region) const {
  return endpoints::RegionalEndpoint(cloud_, service, region);
}

// For each time-out the first value above zero wins. Reading asks the request, the client, the
// configuration, the per-action table and the default in turn; connecting asks the request, the
// client and the default. With nothing set, product "vmk" and action "AddTags" read for 61
// seconds, while an action the table lacks gets 0 there and ends at the default of 10.
void Client::setTimeout(const requests::CommonRequest& request, http::Request& out) const {
  using std::chrono::milliseconds;
  milliseconds read = request.ReadTimeout;
  if (read.count() <= 0) read = readTimeout_;
  if (read.count() <= 0) read = config_.Timeout;
  if (read.count() <= 0) {
    read =
        std::chrono::seconds(endpoints::ApiReadTimeoutSeconds(request.product, request.actionName));
  }
  if (read.count() <= 0) read = config::kDefaultReadTimeout;
  milliseconds connect = request.ConnectTimeout;
  if (connect.count() <= 0) connect = connectTimeout_;
  if (connect.count() <= 0) connect = config::kDefaultConnectTimeout;
  out.timeout = read;
  out.connect_timeout = connect;
}

// Sources are tried in order: the request, the client's Domain, the process-wide map, then
// EndpointMap and the naming rule when EndpointType is set, and last Resolve. A failure sets err
// and returns "", so the caller must test err before using the result.
std::string Client::resolveDomainOrEmpty(requests::CommonRequest& request,
                                         const std::string& regionId, errors::SdkStatus& err) {
  if (!request.Domain.empty()) return request.Domain;
  if (!Domain.empty()) return Domain;
  std::string endpoint = endpoints::GetEndpointFromMap(regionId, request.product);
  // An "Sts" request that has query parameters skips both EndpointMap and the naming rule and goes
  // on to Resolve.
  if (endpoint.empty() && !EndpointType.empty() &&
      (request.product != "Sts" || request.QueryParams.empty())) {
    // EndpointMap serves the public network only; with Network "vpc" the host name comes from the
    // rule below.
    if (!EndpointMap.empty() && (Network.empty() || Network == "public")) {
      if (auto it = EndpointMap.find(regionId); it != EndpointMap.end()) endpoint = it->second;
    }
    if (endpoint.empty()) {
      auto rule = endpoints::GetEndpointRules(regionId, EndpointType, request.product, Network,
                                              cloud_.domain);
      // A rule that fails, such as "regional" without a region, ends the search; Resolve is not
      // tried after it.
      if (!rule) {
        err = errors::SdkError(rule.error());
        return "";
      }
      endpoint = *rule;
    }
  }
  if (!endpoint.empty()) return endpoint;
  endpoints::ResolveParam param;
  param.Domain = request.Domain;
  param.Product = request.product;
  param.RegionId = regionId;
  param.LocationProduct = request.locationServiceCode;
  param.LocationEndpointType = request.locationEndpointType;
  param.LocationEndpoint = CentralEndpoint("location");
  // The location lookup comes back into this client as a call of its own, with its own signing,
  // pacing and observing. Its request carries LocationEndpoint as Domain, so its resolution ends
  // at the first test above; an empty LocationEndpoint would break that and lead back here.
  param.CommonApi = [this](requests::CommonRequest& r) { return ProcessCommonRequest(r); };
  auto resolved = endpoints::Resolve(param);
  if (!resolved) {
    err = resolved.error();
    return "";
  }
  return *resolved;
}

// Each part begins with a space because the result is put right behind DefaultUserAgent(). A key
// set on both sides appears once with the request's value: client a/1 and request a/2 give " a/2".
std::string Client::getSendUserAgent(const requests::CommonRequest& request) const {
  std::string out;
  for (const auto& [k, v] : userAgent_) {
    if (!request.userAgent.contains(k)) out += " " + k + "/" + v;
  }
  for (const auto& [k, v] : request.userAgent) out += " " + k + "/" + v;
  if (!config_.UserAgent.empty()) out += " Extra/" + config_.UserAgent;
  return out;
}

// Domain and scheme are settled first, then the request is signed, and only then are URL, body and
// headers copied to out, because signing adds to the request. Copying earlier would send it
// without its signature.
errors::SdkStatus Client::buildRequestWithSigner(requests::CommonRequest& request,
                                                 const auth::signers::Signer& signer,
                                                 http::Request& out) {
  request.Headers["x-sdk-core-version"] = std::string(config::kCoreVersion);
  const std::string regionId = request.RegionId.empty() ? regionId_ : request.RegionId;
  errors::SdkStatus err;
  std::string domain = resolveDomainOrEmpty(request, regionId, err);
  if (err) return err;
  // Storing the domain spares the lookup on a retry, as resolveDomainOrEmpty returns a filled
  // request.Domain at once.
  request.Domain = std::move(domain);
  // The configured scheme wins over the request's own: credentials never travel in the clear
  // unless the configuration asks for plain HTTP.
  request.Scheme = cloud_.scheme.empty() ? "https" : tools::Lower(cloud_.scheme);
  if (auto signErr = auth::Sign(request, signer, regionId, clock_->Now())) return signErr;

  out.method = request.Method;
  out.url = request.BuildUrl();
  out.body = request.GetBodyReader();
  out.headers.clear();
  for (const auto& [name, value] : request.Headers) out.headers.emplace_back(name, value);
  // The user agent goes into the outgoing list after signing and not into request.Headers, so the
  // signer does not see it there.
  out.headers.emplace_back("User-Agent", config::DefaultUserAgent() + getSendUserAgent(request));
  out.connect_to = cloud_.connect_to;
  return std::nullopt;
}

// An empty result means a direct connection. The client's own setting comes before the upper-case
// variable, and that before the lower-case one. A bad proxy URL or no-proxy entry fails the call
// instead of silently going direct.
std::expected<std::string, errors::SdkError> Client::chooseProxy(const std::string& scheme,
                                                                 const std::string& host) {
  std::string raw;
  if (scheme == "https") {
    raw = !httpsProxy_.empty() ? httpsProxy_ : Env("HTTPS_PROXY");
    if (raw.empty()) raw = Env("https_proxy");
  } else {
    raw = !httpProxy_.empty() ? httpProxy_ : Env("HTTP_PROXY");
    if (raw.empty()) raw = Env("http_proxy");
  }
  if (raw.empty()) return std::string();
  // The proxy is parsed before the no-proxy list is looked at, so a malformed one is an error even
  // for a host the list exempts.
  auto proxy = ParseProxyUrl(raw);
  if (!proxy) return std::unexpected(errors::SdkError(proxy.error()));

  std::string noProxy = !noProxy_.empty() ? noProxy_ : Env("NO_PROXY");
  if (noProxy.empty()) noProxy = Env("no_proxy");
  if (noProxy.empty()) return *proxy;

  // The shared pointer keeps the list alive once the lock is released, so matching needs no lock.
  std::shared_ptr<const std::vector<std::regex>> patterns;
  {
    tools::MutexLock lock(noProxyMu_);
    if (auto it = noProxyCache_.find(noProxy); it != noProxyCache_.end()) patterns = it->second;
  }
  if (!patterns) {
    // Compiling runs without the lock. Two tasks may compile the same text at once; the later
    // store replaces an equal list, and the other task goes on with its own pointer.
    auto compiled = std::make_shared<std::vector<std::regex>>();
    for (std::string_view part : tools::Split(noProxy, ',')) {
      // An empty entry (a doubled or trailing comma) would match every host.
      if (part.empty()) continue;
      auto re = CompileNoProxyEntry(part);
      // The list is not stored when an entry is bad, so the next call compiles it again and
      // reports the same error.
      if (!re) return std::unexpected(errors::SdkError(re.error()));
      compiled->push_back(std::move(*re));
    }
    patterns = compiled;
    tools::MutexLock lock(noProxyMu_);
    noProxyCache_[noProxy] = patterns;
  }
  for (const auto& re : *patterns) {
    // A match anywhere in the host is enough, and host includes the port if the URL has one:
    // "internal" exempts "db.internal:8080".
    if (std::regex_search(host, re)) return std::string();
  }
  return *proxy;
}

// An answer below 500 ends the loop at once. Transport failures and 5xx answers are tried again
// while AutoRetry is on, and the last 5xx answer is handed to Unmarshal like any other.
CallResult Client::DoActionWithSigner(requests::CommonRequest& request,
                                      const auth::signers::Signer& signer) {
  // Network becomes part of a host name in GetEndpointRules, hence the same character check as for
  // a region.
  if (!Network.empty() && !ValidRegionId(Network)) {
    return std::unexpected(errors::SdkError(obv::Error("netWork contains invalid characters")));
  }
  http::Request httpReq;
  if (auto err = buildRequestWithSigner(request, signer, httpReq)) return std::unexpected(*err);
  setTimeout(request, httpReq);

  // Chosen once for the call; the retries reuse it and do not read the environment again.
  auto proxy = chooseProxy(tools::Lower(request.Scheme), HostOf(httpReq.url));
  if (!proxy) return std::unexpected(proxy.error());
  // A value on the request overrides the client's in both directions.
  const bool insecure = request.isInsecure.value_or(isInsecure_);
  httpReq.verify_tls = !insecure;
  httpReq.proxy = *proxy;

  // A negative setting counts as 0, so at least one attempt is made. The default of 3 allows four
  // sends, with retryTimes from 0 to 3.
  const int maxRetry = std::max(0, config_.MaxRetryTime);
  std::expected<http::Response, http::TransportError> result;
  for (int retryTimes = 0; retryTimes <= maxRetry; ++retryTimes) {
    DebugRequest(httpReq, retryTimes);
    result = transport_->Send(httpReq);
    if (!result) {
      const auto& failure = result.error();
      config::Debugf("<");
      config::Debugf(" Error: {}.", failure.message);
      if (!config_.AutoRetry) return std::unexpected(errors::SdkError(obv::Error(failure.message)));
      // After the last permitted attempt the error gives the number of sends, retryTimes + 1, and
      // keeps the transport's message as its origin.
      if (retryTimes >= maxRetry) {
        const bool readTimeout = failure.kind == http::TransportError::Kind::Timeout;
        return std::unexpected(errors::SdkError(errors::NewClientError(
            errors::TimeoutErrorCode, errors::TimeoutErrorMessage(retryTimes + 1, readTimeout),
            failure.message)));
      }
      // A server certificate of no trusted authority does not get better by retrying.
      if (failure.kind == http::TransportError::Kind::Tls) {
        return std::unexpected(errors::SdkError(obv::Error(failure.message)));
      }
    } else {
      DebugResponse(*result, SecretsOf(request, signer));
    }
    if (!config_.AutoRetry || (result && result->status < 500)) break;
    // Only a 5xx answer can stop here, since a transport failure in the last round has already
    // returned. So result holds a response whenever the loop is left, which the code below relies
    // on.
    if (retryTimes >= maxRetry) break;
    // Sign again from scratch: new timestamp, nonce and signature.
    setTimeout(request, httpReq);
    http::Request next;
    if (auto err = buildRequestWithSigner(request, signer, next)) return std::unexpected(*err);
    // buildRequestWithSigner does not set time-outs, proxy or certificate check, so they are
    // carried over by hand. A further field set before the loop needs a line here too, or retries
    // would lose it.
    next.timeout = httpReq.timeout;
    next.connect_timeout = httpReq.connect_timeout;
    next.proxy = httpReq.proxy;
    next.verify_tls = httpReq.verify_tls;
    httpReq = std::move(next);
  }

  // Read again here because the request now holds the signature of the last attempt, the one this
  // answer belongs to.
  const std::vector<std::string> secrets = SecretsOf(request, signer);
  responses::CommonResponse response;
  auto serverError = responses::Unmarshal(response, std::move(*result));
  // Set before the two returns, so the response hides these values both as a plain answer and
  // inside an error.
  response.SetMaskedValues(secrets);
  if (config::DebugEnabled()) {
    config::Debugf("{}", responses::MaskValues(response.GetHttpContentString(), secrets));
  }
  if (serverError) {
    // stringToSign comes from the last signing and so matches the answer being unpacked.
    errors::WrapServerError(*serverError, request.stringToSign);
    // The answer may echo what was signed, the security token included.
    serverError->message = responses::MaskValues(std::move(serverError->message), secrets);
    return std::unexpected(errors::SdkError(std::move(*serverError), std::move(response)));
  }
  return response;
}

}  // namespace obv::sdk::client
