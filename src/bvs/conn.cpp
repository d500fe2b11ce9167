/*
 * Turns connection settings into one signed GET of the service root. urlMaker::Init splits the
 * endpoint into scheme and host, and Conn::Init prepares the proxy URL; both must have succeeded
 * before DoGetService runs. DoGetService builds the URL with BuildQuery, gathers the headers, has
 * getSignedStr lay out the text to sign, adds the keyed hash as Authorization and hands the
 * request to the transport. Conn keeps only pointers to the Config, the urlMaker and the
 * transport, so these must outlive it, and later changes to the settings show in the next request.
 */
#include "bvs/conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "sdk/client/client.h"
#include "sdk/requests/encoding.h"
#include "utils/tools/ascii_case.h"
#include "utils/tools/helpers.h"

namespace obv::bvs {

namespace {

constexpr std::string_view kVersion = "v2.2.1";
constexpr std::string_view kMask = "******";

// Sub-resource parameters that are part of the signed resource. No request of the exporter
// carries one.
const std::set<std::string>& SignedSubResources() {
  // Names match exactly, case included. A parameter outside this set, such as "marker" or
  // "max-keys", still travels in the query but does not enter the signed text.
  static const std::set<std::string> names = {"acl",      "cors",    "delete",     "lifecycle",
                                              "location", "logging", "partNumber", "tagging",
                                              "uploadId", "uploads", "website"};
  return names;
}

// The reverse search yields the last non-space character, and base() turns it into the position
// just after it. A string of white space is emptied by the first erase, which leaves the second
// nothing to do. The unsigned char parameter matters because isspace is undefined for negative
// values.
std::string Trim(std::string s) {
  const auto not_space = [](unsigned char c) { return std::isspace(c) == 0; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

bool IsIP(std::string host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Returns the Base64 text of the raw digest, not its hex form. HMAC sets len to the digest's
// length: 20 bytes for SHA-1 give 28 characters, 32 bytes for SHA-256 give 44.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return tools::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// The search pattern must not be empty: an empty one matches at every position and the loop would
// not end. Callers check values that may be empty first.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continuing after the inserted text keeps a replacement that contains the pattern from being
    // replaced again.
    at += to.size();
  }
}

void Log(const Config& c, const std::string& line) {
  if (c.Logger) {
    c.Logger(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
}

}  // namespace

Config getDefaultBvsConfig() {
  Config c;
  c.UserAgent = userAgent();
  return c;
}

Status urlMaker::Init(const std::string& endpoint, bool isCname, bool isProxy) {
  if (endpoint.starts_with("http://")) {
    Scheme = "http";
    NetLoc = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    Scheme = "https";
    NetLoc = endpoint.substr(8);
  } else {
    Scheme = "http";
    NetLoc = endpoint;
  }
  // The host must read as the authority of a URL.
  auto checked = sdk::client::ParseProxyUrl(Scheme + "://" + NetLoc);
  if (!checked) return checked.error();
  // Only host and port may remain, because DoGetService appends "/" and the query itself. Even
  // "host/" with a single trailing slash is refused.
  if (NetLoc.find_first_of("/?#@") != std::string::npos || NetLoc.empty()) {
    return Error("parse \"" + Scheme + "://" + NetLoc + "\": invalid host");
  }
  // An address wins over the isCname setting.
  if (IsIP(NetLoc)) {
    Type = UrlType::IP;
  } else if (isCname) {
    Type = UrlType::Cname;
  } else {
    Type = UrlType::ServiceDomain;
  }
  IsProxy = isProxy;
  return std::nullopt;
}

const std::string& userAgent() {
  static const std::string ua = [] {
    // These defaults stand when uname fails, and singly when one of its fields is blank.
    std::string sys = "linux", release = "-", machine = "amd64";
    utsname u{};
    if (uname(&u) == 0) {
      if (auto s = Trim(u.sysname); !s.empty()) sys = s;
      if (auto s = Trim(u.release); !s.empty()) release = s;
      if (auto s = Trim(u.machine); !s.empty()) machine = s;
    }
    return fmt::format("bvs-sdk-cpp/{} ({}/{}/{};c++{})", kVersion, sys, release, machine,
                       __cplusplus);
  }();
  return ua;
}

// An empty value leaves the bare name: marker "" with max-keys "100" gives "marker&max-keys=100".
// The order comes from the map.
std::string BuildQuery(const ParamMap& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += sdk::requests::QueryEscape(k);
    if (!v.empty()) {
      std::string value = sdk::requests::QueryEscape(v);
      ReplaceAll(value, "+", "%20");
      out += "=" + value;
    }
  }
  return out;
}

Status Conn::Init() {
  proxy_.clear();
  if (!config_->IsUseProxy) return std::nullopt;
  auto proxy = sdk::client::ParseProxyUrl(config_->ProxyHost);
  if (!proxy) return proxy.error();
  proxy_ = *proxy;
  if (config_->IsAuthProxy) {
    const size_t scheme = proxy_.find("://") + 3;
    proxy_.insert(scheme, sdk::requests::QueryEscape(config_->ProxyUser) + ":" +
                              sdk::requests::QueryEscape(config_->ProxyPassword) + "@");
  }
  return std::nullopt;
}

// Joins the verb, three fixed header lines, the selected headers and the resource. A missing
// header still contributes its empty line: with only a Date of D and no signed parameter the
// result is "GET\n\n\nD\n/". The three fixed names are looked up with exactly this capitalisation.
std::string Conn::getSignedStr(const std::map<std::string, std::string>& headers,
                               const ParamMap& params) const {
  const auto get = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  const bool v2 = config_->AuthVersion == "v2";
  std::set<std::string> additional;
  if (v2) {
    for (const auto& h : config_->AdditionalHeaders) additional.insert(tools::Lower(h));
  }
  // Keyed by the lower-case name, so the lines are sorted by that form whatever capitalisation the
  // caller used.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) {
    const std::string lower = tools::Lower(name);
    if (lower.starts_with("x-bvs-") || additional.contains(lower)) {
      canonical.emplace(lower, value);  // the first value of a name
    }
  }
  std::string out =
      "GET\n" + get("Content-MD5") + "\n" + get("Content-Type") + "\n" + get("Date") + "\n";
  for (const auto& [name, value] : canonical) out += name + ":" + value + "\n";
  std::string resource = "/";
  std::string sub;
  for (const auto& [k, v] : params) {
    if (!SignedSubResources().contains(k)) continue;
    // Values enter the signed text unescaped, unlike in BuildQuery.
    sub += (sub.empty() ? "" : "&") + k + (v.empty() ? "" : "=" + v);
  }
  if (!sub.empty()) resource += "?" + sub;
  return out + resource;
}

std::expected<http::Response, http::TransportError> Conn::DoGetService(
    const ParamMap& params, std::chrono::system_clock::time_point now) const {
  const Config& c = *config_;
  const std::string scheme = c.Scheme.empty() ? url_->Scheme : tools::Lower(c.Scheme);
  http::Request req;
  req.method = "GET";
  req.url = scheme + "://" + url_->NetLoc + "/";
  if (!params.empty()) req.url += "?" + BuildQuery(params);

  std::map<std::string, std::string> headers;
  headers["Date"] = sdk::requests::GetTimeInFormatRFC2616(now);
  headers["User-Agent"] = c.UserAgent;
  if (!c.SecurityToken.empty()) headers["X-Bvs-Security-Token"] = c.SecurityToken;
  // A header that has to be signed must be in the map before this call. Authorization and Host are
  // added later and so are not part of the text.
  const std::string stringToSign = getSignedStr(headers, params);
  if (c.AuthVersion == "v2") {
    const std::string signature = Hmac(EVP_sha256(), c.AccessKeySecret, stringToSign);
    std::string additional;
    for (const auto& h : c.AdditionalHeaders) additional += (additional.empty() ? "" : ";") + h;
    headers["Authorization"] =
        additional.empty()
            ? fmt::format("BVS2 AccessKeyId:{},Signature:{}", c.AccessKeyID, signature)
            : fmt::format("BVS2 AccessKeyId:{},AdditionalHeaders:{},Signature:{}", c.AccessKeyID,
                          additional, signature);
  } else {
    headers["Authorization"] =
        "BVS " + c.AccessKeyID + ":" + Hmac(EVP_sha1(), c.AccessKeySecret, stringToSign);
  }
  req.headers.assign(headers.begin(), headers.end());
  req.headers.emplace_back("Host", url_->NetLoc);

  req.connect_timeout = c.Timeouts.ConnectTimeout;
  req.timeout = std::chrono::milliseconds(0);  // no overall limit
  req.idle_timeout = c.Timeouts.ReadWriteTimeout;
  req.max_idle = c.Timeouts.IdleConnTimeout;
  req.verify_tls = !c.InsecureSkipVerify;
  req.follow_redirects = c.RedirectEnabled;
  req.proxy = proxy_;
  req.connect_to = c.ConnectTo;

  // The signed text carries the token in its x-bvs-security-token line, so it is masked in a copy.
  // The check for an empty token also keeps ReplaceAll from getting an empty pattern.
  if (c.LogLevel > 3) {
    std::string shown = stringToSign;
    if (!c.SecurityToken.empty()) ReplaceAll(shown, c.SecurityToken, kMask);
    ReplaceAll(shown, "\n", "\\n");
    Log(c, "[Req:" + req.url + "]StringToSign:" + shown);
    for (const auto& [k, v] : req.headers) {
      // Compared with the exact names set above; another header with a secret value would have to
      // be added here to stay out of the log.
      const bool secret = k == "Authorization" || k == "X-Bvs-Security-Token";
      Log(c, "[Req]Header " + k + ": " + (secret ? std::string(kMask) : v));
    }
  }
  auto resp = transport_->Send(req);
  if (c.LogLevel > 3) {
    Log(c, resp ? "[Resp:" + req.url + "]StatusCode:" + std::to_string(resp->status)
                : "[Resp:" + req.url + "]Error:" + resp.error().message);
  }
  // The status is not judged here; the caller has to look at it.
  return resp;
}

}  // namespace obv::bvs
