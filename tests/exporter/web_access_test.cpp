/*
 * Runs the real HTTP server on loopback and fetches from it with libcurl, to check who gets in
 * under each client-certificate policy and under basic auth. Tls turns a policy into server
 * options, Served starts a server with them, and Fetch makes one request as a given Client and
 * returns an Answer. A refusal in the TLS handshake shows as status 0, a refusal by basic auth as
 * 401, so the tests can tell which layer said no. The last test needs no server: it compares the
 * text that describes the configured protection.
 */
#include "exporter/web_access.h"

#include <crypt.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <tuple>

#include "exporter/http_endpoints.h"
#include "support/test_app.h"
#include "support/test_pki.h"
#include "utils/config/conf_input.h"

namespace obv::exporter {
namespace {

const obv::testing::TestPki& Pki() { return obv::testing::SharedTestPki(); }
std::string Hash(const std::string& password) { return obv::testing::BcryptHash(password); }

// The health endpoints and "/metrics" on 127.0.0.1, until the test ends.
class Served {
 public:
  // An empty users map leaves the router unguarded, so health_open matters only when there are
  // users. The guard wraps the finished router and therefore sits in front of "/metrics" and the
  // health paths alike. A failed Start is recorded as a test failure but does not end the test.
  Served(HttpTls tls, std::map<std::string, std::string> users = {}, bool health_open = true)
      : endpoints_(stop_.get_token()) {
    endpoints_.AddRoute({"/metrics", [](const HttpRequest&, HttpResponse& res) {
                           res.Set("metrics\n", "text/plain");
                         }});
    HttpRouter router = endpoints_.Router();
    if (!users.empty()) {
      router = GuardWithBasicAuth(std::move(router), std::make_shared<web::BasicAuthUsers>(users),
                                  health_open);
    }
    // No port is given here; callers ask port() for the one in use, which lets two servers run
    // side by side in one test.
    HttpServerOptions options;
    options.host = "127.0.0.1";
    options.tls = std::move(tls);
    server_ = std::make_unique<HttpServer>(options, std::move(router));
    const auto started = server_->Start();
    EXPECT_TRUE(started) << started.error();
  }
  int port() const { return server_->port(); }

 private:
  // The order of the members matters: endpoints_ is built from a token of stop_, and server_,
  // declared last, is destroyed first, while the endpoints behind its router still exist.
  std::stop_source stop_;
  Endpoints endpoints_;
  std::unique_ptr<HttpServer> server_;
};

// Tests fill this by position: ca, cert, key, user_password. The choice of ca also picks the
// scheme, so a client without one cannot speak HTTPS.
struct Client {
  std::string ca;  // trusted server CA; empty: plain HTTP
  std::string cert, key;
  std::string user_password;  // "user:password"; empty: no Authorization header
};

struct Answer {
  long status = 0;  // 0: no HTTP answer (the transfer failed)
  std::string error;
  std::string body;
  std::string www_authenticate;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl passes one header line per call, with its line end and without a terminating null, so
// the length must be used. The name is compared in lower case because header names ignore case:
// "WWW-Authenticate: Basic\r\n" leaves "Basic" in out. Other lines are skipped but still reported
// as consumed.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  constexpr std::string_view kName = "www-authenticate:";
  std::string lower = line.substr(0, kName.size());
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == kName) {
    std::string value = line.substr(kName.size());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    *static_cast<std::string*>(out) = value;
  }
  return size * n;
}

Answer Fetch(int port, const std::string& path, const Client& c) {
  Answer a;
  CURL* h = curl_easy_init();
  const std::string url =
      fmt::format("{}://127.0.0.1:{}{}", c.ca.empty() ? "http" : "https", port, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process that
  // also runs server threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.www_authenticate);
  // Peer verification stays on, as is libcurl's default, so this file decides which server
  // certificates are accepted.
  if (!c.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.ca.c_str());
  if (!c.cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, c.cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, c.key.c_str());
  }
  if (!c.user_password.empty()) {
    // With Basic as the only method allowed, the credentials go out with the first request instead
    // of after a 401.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERPWD, c.user_password.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  // A 401 also counts as CURLE_OK here, since libcurl is not told to fail on HTTP errors. Only a
  // broken transfer leaves status at 0 and fills error.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(h);
  return a;
}

HttpTls Tls(web::ClientAuth auth) {
  const auto& pki = Pki();
  HttpTls tls;
  tls.cert_pem = *config::ReadConfInput(pki.server_cert());
  tls.key_pem = *config::ReadConfInput(pki.server_key());
  // The CA only where the policy checks certificates, as the configuration has it.
  if (web::VerifiesCertificate(auth)) tls.client_ca_pem = *config::ReadConfInput(pki.ca_cert());
  // Asking, requiring and verifying are separate switches, because the policies combine them
  // differently: kRequireAnyClientCert takes a foreign certificate but not a missing one, and
  // kVerifyClientCertIfGiven does the reverse.
  tls.ask_client_cert = web::AsksForCertificate(auth);
  tls.require_client_cert = web::RequiresCertificate(auth);
  tls.verify_client_cert = web::VerifiesCertificate(auth);
  return tls;
}

TEST(WebAccess, ClientCertificatesPerPolicy) {
  using enum web::ClientAuth;
  const auto& pki = Pki();
  const Client none{pki.ca_cert(), "", "", ""};
  const Client good{pki.ca_cert(), pki.client_cert(), pki.client_key(), ""};
  const Client foreign{pki.ca_cert(), pki.foreign_cert(), pki.foreign_key(), ""};
  // Each row gives the expected outcome for a client without a certificate, one with a certificate
  // of the CA, and one with a certificate of another CA.
  struct Case {
    web::ClientAuth auth;
    bool none_ok, good_ok, foreign_ok;
  } cases[] = {
      {kNoClientCert, true, true, true},
      {kRequestClientCert, true, true, true},
      {kRequireAnyClientCert, false, true, true},
      {kVerifyClientCertIfGiven, true, true, false},
      {kRequireAndVerifyClientCert, false, true, false},
  };
  for (const auto& c : cases) {
    // A new server per policy, stopped at the end of the iteration; the three clients then try it
    // in turn.
    Served served(Tls(c.auth));
    const std::string policy(web::ClientAuthName(c.auth));
    for (const auto& [client, ok, what] : {std::tuple{none, c.none_ok, "no certificate"},
                                           std::tuple{good, c.good_ok, "certificate of the CA"},
                                           std::tuple{foreign, c.foreign_ok, "foreign one"}}) {
      const Answer a = Fetch(served.port(), "/metrics", client);
      if (ok) {
        EXPECT_EQ(a.status, 200) << policy << ", " << what << ": " << a.error;
        EXPECT_EQ(a.body, "metrics\n") << policy << ", " << what;
      } else {
        // Refused in the handshake: no HTTP answer at all.
        EXPECT_EQ(a.status, 0) << policy << ", " << what;
        EXPECT_EQ(a.body, "") << policy << ", " << what;
      }
    }
  }
}

TEST(WebAccess, HttpsOnly) {
  Served served(Tls(web::ClientAuth::kNoClientCert));
  // Plain HTTP to the TLS port gets no HTTP answer.
  const Answer plain = Fetch(served.port(), "/health", Client{});
  EXPECT_EQ(plain.status, 0) << plain.body;
  // A client that does not trust the server's CA refuses it.
  const Answer untrusted =
      Fetch(served.port(), "/health", Client{Pki().File("foreign-ca.crt"), "", "", ""});
  EXPECT_EQ(untrusted.status, 0);
  // The same server still answers a proper client after the two failed attempts.
  const Answer ok = Fetch(served.port(), "/health", Client{Pki().ca_cert(), "", "", ""});
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "ok");
}

TEST(WebAccess, BasicAuth) {
  const std::map<std::string, std::string> users = {{"alice", Hash("s3cret")},
                                                    {"bob", Hash("other")}};
  // The rows run in order against servers that stay up, so the second row repeats a login that has
  // already succeeded. The later "wrong password" row then shows that a past success of alice does
  // not let her name in with another password.
  struct Case {
    std::string name;
    bool health_open;
    std::string path;
    std::string user_password;
    long status;
  } cases[] = {
      {"right password", true, "/metrics", "alice:s3cret", 200},
      {"again, remembered", true, "/metrics", "alice:s3cret", 200},
      {"other user", true, "/status", "bob:other", 200},
      {"wrong password", true, "/metrics", "alice:wrong", 401},
      {"another user's password", true, "/metrics", "bob:s3cret", 401},
      {"unknown user", true, "/metrics", "carol:s3cret", 401},
      {"no header", true, "/metrics", "", 401},
      {"no header on /", true, "/", "", 401},
      {"health open", true, "/health", "", 200},
      {"health open, wrong password", true, "/health", "alice:wrong", 200},
      {"health closed", false, "/health", "", 401},
      {"health closed, right password", false, "/health", "alice:s3cret", 200},
  };
  // health_open is fixed when a server is built, so each value needs its own server; both get the
  // same users.
  Served open(HttpTls{}, users, true);
  Served closed(HttpTls{}, users, false);
  for (const auto& c : cases) {
    const Answer a = Fetch(c.health_open ? open.port() : closed.port(), c.path,
                           Client{"", "", "", c.user_password});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.error;
    if (c.status == 401) {
      EXPECT_EQ(a.www_authenticate, "Basic") << c.name;
      EXPECT_EQ(a.body, "Unauthorized\n") << c.name;
    }
  }
}

TEST(WebAccess, TlsAndBasicAuthTogether) {
  const auto& pki = Pki();
  Served served(Tls(web::ClientAuth::kRequireAndVerifyClientCert), {{"alice", Hash("pw")}});
  const Client cert_only{pki.ca_cert(), pki.client_cert(), pki.client_key(), ""};
  // Differs from cert_only in the password alone, so the change from 401 to 200 on "/metrics" is
  // due to basic auth.
  Client both = cert_only;
  both.user_password = "alice:pw";
  EXPECT_EQ(Fetch(served.port(), "/metrics", cert_only).status, 401);
  EXPECT_EQ(Fetch(served.port(), "/metrics", both).status, 200);
  EXPECT_EQ(Fetch(served.port(), "/health", cert_only).status, 200);
  // The password does not stand in for the certificate.
  EXPECT_EQ(Fetch(served.port(), "/metrics", Client{pki.ca_cert(), "", "", "alice:pw"}).status, 0);
}

TEST(WebAccess, DescribesTheProtection) {
  config::ObvWeb web;
  EXPECT_EQ(DescribeProtection(web), "http, no basic auth");
  web.tls_server_config = {"s.crt", "s.key", "ca.crt", ""};
  // The text gives the number of users, not their names or hashes.
  web.basic_auth_users = {{"a", "h"}, {"b", "h"}};
  EXPECT_EQ(DescribeProtection(web),
            "https, client certificates RequireAndVerifyClientCert; basic auth (2 users), "
            "/health open");
}

}  // namespace
}  // namespace obv::exporter
