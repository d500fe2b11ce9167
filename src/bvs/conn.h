// The object-storage connection: the endpoint's scheme and host (urlMaker), the connection
// settings handed to the HTTP transport, and the signed GET of the service itself (signature
// version 1, "Authorization: BVS <id>:<signature>"). Immutable after Init; safe from any task.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/http/transport.h"
#include "utils/tools/error.h"

namespace obv::bvs {

struct HTTPTimeout {
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds ReadWriteTimeout{60};
  std::chrono::seconds HeaderTimeout{60};
  std::chrono::seconds LongTimeout{300};
  std::chrono::seconds IdleConnTimeout{50};
};

struct HTTPMaxConns {
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
};

struct Config {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  unsigned RetryTimes = 5;  // not used
  std::string UserAgent;
  bool IsDebug = false;   // not used
  unsigned Timeout = 60;  // not used
  std::string SecurityToken;
  bool IsCname = false;
  HTTPTimeout Timeouts;
  HTTPMaxConns MaxConns;
  bool IsUseProxy = false;
  std::string ProxyHost;
  bool IsAuthProxy = false;
  std::string ProxyUser;
  std::string ProxyPassword;
  bool IsEnableMD5 = false;                 // not used
  int64_t MD5Threshold = 16 * 1024 * 1024;  // not used
  bool IsEnableCRC = true;                  // not used by the listing
  int LogLevel = 0;  // from 4 up: string to sign, request and response (secrets masked)
  std::function<void(std::string_view)> Logger;  // empty: standard output
  std::string AuthVersion = "v1";
  std::vector<std::string> AdditionalHeaders;  // signed in version 2 only
  bool RedirectEnabled = true;
  bool InsecureSkipVerify = false;
  // The cloud settings: a scheme that wins over the endpoint's, and the connect-to address.
  std::string Scheme;
  std::string ConnectTo;
};

Config getDefaultBvsConfig();

enum class UrlType { Cname = 1, IP = 2, ServiceDomain = 3 };

struct urlMaker {
  std::string Scheme;
  std::string NetLoc;  // host and port
  UrlType Type = UrlType::ServiceDomain;
  bool IsProxy = false;

  // "http://host", "https://host" or a bare host (then "http").
  Status Init(const std::string& endpoint, bool isCname, bool isProxy);
};

// "bvs-sdk-cpp/v2.2.1 (<os>/<release>/<machine>;<runtime>)", computed once.
const std::string& userAgent();

using ParamMap = std::map<std::string, std::string>;

// Query of the listing: sorted, query-encoded names, "=" and the value ("+" as "%20") only
// when the value is not empty.
std::string BuildQuery(const ParamMap& params);

class Conn {
 public:
  Conn(const Config& config, const urlMaker& url, http::Transport& transport)
      : config_(&config), url_(&url), transport_(&transport) {}

  // Proxy URL and the other transport settings; checked once.
  Status Init();

  // A signed GET of the service root with the parameters.
  std::expected<http::Response, http::TransportError> DoGetService(
      const ParamMap& params, std::chrono::system_clock::time_point now) const;

  // The version-1 string to sign of a GET of "/" with the given headers and parameters.
  std::string getSignedStr(const std::map<std::string, std::string>& headers,
                           const ParamMap& params) const;

 private:
  const Config* config_;
  const urlMaker* url_;
  http::Transport* transport_;
  std::string proxy_;
};

}  // namespace obv::bvs
