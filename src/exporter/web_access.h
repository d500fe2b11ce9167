// Basic auth in front of the HTTP endpoints (web.basic_auth_users): a request without a user
// and password that pass gets 401 with "WWW-Authenticate: Basic". A pair not seen before is
// checked on a thread of its own (a bcrypt check takes tens of milliseconds), a remembered one
// on the spot. Stateless; the router it returns may be called from any thread.
// Also the server's TLS options and the start's summary of the web section.
#pragma once

#include <memory>

#include "exporter/http_server.h"
#include "utils/config/obv_conf.h"
#include "utils/web/basic_auth.h"
#include "utils/web/web_conf.h"

namespace obv::exporter {

// The path that answers without a password when health_open is true: liveness probes.
inline constexpr std::string_view kOpenHealthPath = "/health";

HttpRouter GuardWithBasicAuth(HttpRouter inner, std::shared_ptr<web::BasicAuthUsers> users,
                              bool health_open);

// The server's TLS options of checked files.
HttpTls ServerTls(const web::TlsFiles& files);

// What protects the endpoints, for the start's log line, e.g. "https, client certificates
// RequireAndVerifyClientCert; basic auth (2 users), /health open".
std::string DescribeProtection(const config::ObvWeb& web);

}  // namespace obv::exporter
