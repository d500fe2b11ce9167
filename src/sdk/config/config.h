// Settings of the cloud API client: the client configuration with its defaults, the
// process-wide constants (core version, default user agent, secret mask) and the debug output
// switched on by DEBUG=sdk. Config is plain data; the debug switch and sink are process-wide
// and safe to use from any task.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "utils/tools/url_mask.h"

namespace obv::sdk::config {

inline constexpr std::string_view kCoreVersion = "0.0.1";
// Value of "x-sdk-client".
inline constexpr std::string_view kSdkClient = "cpp/1.0.0";
// Shown instead of a security token or a signature in every text form and debug line.
using tools::kSecretMask;

inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
inline constexpr std::chrono::seconds kDefaultReadTimeout{10};

// Client configuration. The asynchronous workers of other client libraries are not offered:
// every call here is synchronous.
struct Config {
  bool AutoRetry = true;
  int MaxRetryTime = 3;                  // retries after the first attempt
  std::string UserAgent;                 // extra user-agent text
  bool Debug = false;                    // not read by the send path
  std::chrono::milliseconds Timeout{0};  // overall time-out of the HTTP client when above 0

  Config& WithAutoRetry(bool v) {
    AutoRetry = v;
    return *this;
  }
  Config& WithMaxRetryTime(int v) {
    MaxRetryTime = v;
    return *this;
  }
  Config& WithUserAgent(std::string v) {
    UserAgent = std::move(v);
    return *this;
  }
  Config& WithDebug(bool v) {
    Debug = v;
    return *this;
  }
  Config& WithTimeout(std::chrono::milliseconds v) {
    Timeout = v;
    return *this;
  }
};

inline Config NewConfig() { return Config{}; }

// Where the cloud is and how to reach it (the "cloud" section of the configuration). Every
// request of a client goes out with this scheme and, when set, to the connect_to address with
// its Host header kept.
struct CloudSettings {
  std::string scheme = "https";  // "https" or "http"
  std::string connect_to;        // "HOST:PORT"; empty: the request's own host
  std::string domain;            // API domain: <service>.<domain>, <service>.<region>.<domain>
  std::map<std::string, std::string> endpoints;  // "<service>" or "<service>.<region>" -> host
};

// "CorvaneCloud (<os>; <arch>) cpp/<version> Core/0.0.1", computed once.
const std::string& DefaultUserAgent();

// True when the comma-separated value has a part that is exactly "sdk".
bool ParseDebugEnv(std::string_view value);
// Debug output: on when the process started with DEBUG=sdk (or a list holding "sdk").
bool DebugEnabled();
// Tests switch the debug output and catch its lines; an empty sink restores standard output.
void SetDebugForTest(bool on, std::function<void(std::string_view)> sink = {});
// Writes one line (a line end is added) when debug output is on.
void DebugLine(std::string_view line);

template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (!DebugEnabled()) return;
  DebugLine(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace obv::sdk::config
