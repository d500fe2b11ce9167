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

// The process-wide libcurl transport: one easy handle per request, one shared connection,
// DNS and TLS-session cache.
Transport& DefaultTransport();

}  // namespace obv::http
