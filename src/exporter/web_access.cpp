/*
 * Puts a password check in front of a router, and turns the web settings into TLS options and a
 * one-line summary. The guard chooses at routing time: the open health path and remembered pairs
 * go straight to the inner router, and a request without a readable pair gets a 401 handler. A
 * pair not yet remembered gets a handler that verifies it first.
 */
#include "exporter/web_access.h"

#include <fmt/format.h>

#include <utility>

namespace obv::exporter {
namespace {

// Replaces the whole response, so nothing set earlier goes out with the refusal.
void Unauthorized(HttpResponse& res) {
  res = HttpResponse{};
  res.status = 401;
  res.Set("Unauthorized\n", "text/plain; charset=utf-8");
  res.headers.emplace_back("WWW-Authenticate", "Basic");
}

}  // namespace

HttpRouter GuardWithBasicAuth(HttpRouter inner, std::shared_ptr<web::BasicAuthUsers> users,
                              bool health_open) {
  return [inner = std::move(inner), users = std::move(users),
          health_open](const HttpRequest& req) -> HttpHandler {
    if (health_open && req.path == kOpenHealthPath) return inner(req);
    auto pair = web::ParseBasicAuthorization(req.Header("Authorization"));
    if (!pair) return HttpHandler{[](const HttpRequest&, HttpResponse& res) { Unauthorized(res); }};
    if (users->Cached(*pair)) return inner(req);
    // The handler holds its own copies because it runs after this call has returned. The inner
    // router is not asked until the password has passed, and its handler then runs on this same
    // thread.
    return HttpHandler{
        [inner, users, pair = std::move(*pair)](const HttpRequest& r, HttpResponse& res) {
          if (!users->Verify(pair)) return Unauthorized(res);
          inner(r).run(r, res);
        },
        true};
  };
}

HttpTls ServerTls(const web::TlsFiles& files) {
  HttpTls tls;
  tls.cert_pem = files.cert_pem;
  tls.key_pem = files.key_pem;
  tls.client_ca_pem = files.client_ca_pem;
  tls.ask_client_cert = web::AsksForCertificate(files.client_auth);
  tls.require_client_cert = web::RequiresCertificate(files.client_auth);
  tls.verify_client_cert = web::VerifiesCertificate(files.client_auth);
  return tls;
}

std::string DescribeProtection(const config::ObvWeb& web) {
  std::string out = "http";
  if (web::TlsEnabled(web)) {
    const web::ClientAuth auth = web::ClientAuthOf(web.tls_server_config);
    out = "https";
    if (web::AsksForCertificate(auth)) {
      out += fmt::format(", client certificates {}", web::ClientAuthName(auth));
    }
  }
  if (web.basic_auth_users.empty()) return out + ", no basic auth";
  const size_t n = web.basic_auth_users.size();
  return fmt::format("{}; basic auth ({} user{}), {} {}", out, n, n == 1 ? "" : "s",
                     kOpenHealthPath, web.health_without_auth ? "open" : "with basic auth");
}

}  // namespace obv::exporter
