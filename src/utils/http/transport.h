// The one seam between every HTTP client of the exporter (cloud API, object storage, remote
// write) and the network. Clients build a Request and get a Response or a TransportError.
// Implementations must be safe to call from many tasks at once.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: scheme://host[:port]/path?query
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{0};  // 0: no limit of our own
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: no limit
  std::string proxy;       // proxy URL (may carry user:password@); empty: direct, never from env
  std::string connect_to;  // "HOST:PORT": connect there instead, Host header and URL kept
  bool verify_tls = true;
  bool follow_redirects = false;  // up to 10 redirects, http and https only
  // Abort when no byte moves in either direction for this long (read/write and response-head
  // deadline); 0: none.
  std::chrono::milliseconds idle_timeout{0};
  // Reuse only connections that have been idle for less than this; 0: libcurl's default.
  std::chrono::seconds max_idle{0};
};

struct Response {
  int status = 0;
  Headers headers;  // in arrival order, names as sent by the peer
  std::string body;

  // First header of that name, ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct TransportError {
  enum class Kind { Timeout, Connect, Tls, Other };
  Kind kind = Kind::Other;
  std::string message;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<Response, TransportError> Send(const Request& request) = 0;
};

// The reason phrase of a status code ("Forbidden" for 403); empty for an unknown code.
std::string_view StatusText(int status);

// The process-wide libcurl transport: each request runs on an easy handle of its own, taken from
// a process-wide pool of idle handles that keep their connections open for reuse; DNS and TLS
// sessions are shared by all handles through one locked share handle.
Transport& DefaultTransport();

}  // namespace obv::http
