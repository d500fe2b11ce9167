#include "utils/web/web_conf.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "utils/config/conf_input.h"
#include "utils/web/basic_auth.h"

namespace obv::web {
namespace {

constexpr std::pair<std::string_view, ClientAuth> kClientAuthNames[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

constexpr std::string_view kTlsKey = "web.tls_server_config";

gnutls_datum_t Datum(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
}

// The text of the file under key.
Result<std::string> ReadKeyFile(std::string_view key, const std::string& path) {
  auto read = config::ReadConfInput(path);
  if (!read) return Fail(fmt::format("LoadConfig {}.{}: {}", kTlsKey, key, read.error().error));
  return std::move(*read);
}

// Key IDs: the SHA-256 of a public key, the same for a certificate and its private key.
constexpr unsigned kKeyIdFlags = GNUTLS_KEYID_USE_SHA256;

// The key ID of the first certificate of a PEM text (the server's own in a chain), or
// gnutls' reason when there is none.
Result<std::string> FirstCertificateKeyId(const std::string& pem) {
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  const gnutls_datum_t data = Datum(pem);
  int rc = gnutls_x509_crt_list_import2(&certs, &count, &data, GNUTLS_X509_FMT_PEM, 0);
  std::string id(64, '\0');
  size_t size = id.size();
  if (rc >= 0 && count > 0) {
    rc = gnutls_x509_crt_get_key_id(certs[0], kKeyIdFlags,
                                    reinterpret_cast<unsigned char*>(id.data()), &size);
  }
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  if (rc < 0) return Fail(gnutls_strerror(rc));
  if (count == 0) return Fail("no certificate found");
  id.resize(size);
  return id;
}

Result<std::string> PrivateKeyId(const std::string& pem) {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) return Fail("out of memory");
  const gnutls_datum_t data = Datum(pem);
  int rc = gnutls_x509_privkey_import2(key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  std::string id(64, '\0');
  size_t size = id.size();
  if (rc >= 0) {
    rc = gnutls_x509_privkey_get_key_id(key, kKeyIdFlags,
                                        reinterpret_cast<unsigned char*>(id.data()), &size);
  }
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) return Fail(gnutls_strerror(rc));
  id.resize(size);
  return id;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

bool IsAddress(std::string address) {
  unsigned char buf[sizeof(in6_addr)];
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    return ::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, address.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

}  // namespace

std::optional<ClientAuth> ParseClientAuth(std::string_view name) {
  for (const auto& [text, auth] : kClientAuthNames) {
    if (name == text) return auth;
  }
  return std::nullopt;
}

std::string_view ClientAuthName(ClientAuth auth) {
  for (const auto& [text, value] : kClientAuthNames) {
    if (value == auth) return text;
  }
  return "";
}

bool AsksForCertificate(ClientAuth auth) { return auth != ClientAuth::kNoClientCert; }

bool RequiresCertificate(ClientAuth auth) {
  return auth == ClientAuth::kRequireAnyClientCert ||
         auth == ClientAuth::kRequireAndVerifyClientCert;
}

bool VerifiesCertificate(ClientAuth auth) {
  return auth == ClientAuth::kVerifyClientCertIfGiven ||
         auth == ClientAuth::kRequireAndVerifyClientCert;
}

ClientAuth ClientAuthOf(const config::ObvTlsServerConfig& tls) {
  if (auto given = ParseClientAuth(tls.client_auth_type)) return *given;
  return tls.client_ca_file.empty() ? ClientAuth::kNoClientCert
                                    : ClientAuth::kRequireAndVerifyClientCert;
}

bool TlsEnabled(const config::ObvWeb& web) {
  return !web.tls_server_config.cert_file.empty() && !web.tls_server_config.key_file.empty();
}

Result<std::optional<TlsFiles>> LoadTlsFiles(const config::ObvWeb& web) {
  const config::ObvTlsServerConfig& t = web.tls_server_config;
  if (t.cert_file.empty() && t.key_file.empty() && t.client_ca_file.empty() &&
      t.client_auth_type.empty()) {
    return std::nullopt;
  }
  if (!t.client_auth_type.empty() && !ParseClientAuth(t.client_auth_type)) {
    return Fail(fmt::format(
        "LoadConfig {}.client_auth_type: \"{}\" is none of NoClientCert, RequestClientCert, "
        "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert",
        kTlsKey, t.client_auth_type));
  }
  for (const auto& [key, path] :
       {std::pair{"cert_file", &t.cert_file}, std::pair{"key_file", &t.key_file}}) {
    if (path->empty()) {
      return Fail(fmt::format("LoadConfig {}.{}: missing: HTTPS needs cert_file and key_file",
                              kTlsKey, key));
    }
  }
  TlsFiles files;
  files.client_auth = ClientAuthOf(t);
  auto cert = ReadKeyFile("cert_file", t.cert_file);
  if (!cert) return std::unexpected(cert.error());
  const auto cert_id = FirstCertificateKeyId(*cert);
  if (!cert_id) {
    return Fail(fmt::format("LoadConfig {}.cert_file: {}: no PEM certificate: {}", kTlsKey,
                            t.cert_file, cert_id.error()));
  }
  auto key = ReadKeyFile("key_file", t.key_file);
  if (!key) return std::unexpected(key.error());
  const auto key_id = PrivateKeyId(*key);
  if (!key_id) {
    return Fail(fmt::format("LoadConfig {}.key_file: {}: no PEM private key (unencrypted): {}",
                            kTlsKey, t.key_file, key_id.error()));
  }
  if (*key_id != *cert_id) {
    return Fail(fmt::format("LoadConfig {}.key_file: {} is not the key of cert_file {}", kTlsKey,
                            t.key_file, t.cert_file));
  }
  files.cert_pem = std::move(*cert);
  files.key_pem = std::move(*key);
  if (!t.client_ca_file.empty()) {
    auto ca = ReadKeyFile("client_ca_file", t.client_ca_file);
    if (!ca) return std::unexpected(ca.error());
    if (auto id = FirstCertificateKeyId(*ca); !id) {
      return Fail(fmt::format("LoadConfig {}.client_ca_file: {}: no PEM certificate: {}", kTlsKey,
                              t.client_ca_file, id.error()));
    }
    files.client_ca_pem = std::move(*ca);
    if (!AsksForCertificate(files.client_auth)) {
      return Fail(
          fmt::format("LoadConfig {}.client_ca_file: {} is given but client_auth_type {} "
                      "asks for no client certificate",
                      kTlsKey, t.client_ca_file, t.client_auth_type));
    }
  } else if (VerifiesCertificate(files.client_auth)) {
    return Fail(
        fmt::format("LoadConfig {}.client_ca_file: missing: client_auth_type {} checks "
                    "client certificates against it",
                    kTlsKey, t.client_auth_type));
  }
  return files;
}

Status CheckWebConf(const config::ObvConf& conf) {
  const std::string& address = conf.serverconf.listen_address;
  if (!address.empty() && !IsAddress(address) && !IsHostName(address)) {
    return Error(fmt::format(
        "LoadConfig serverconf.listen_address: \"{}\" is neither an IP address nor a host name "
        "(the port is serverconf.port)",
        address));
  }
  if (auto tls = LoadTlsFiles(conf.web); !tls) return tls.error();
  for (const auto& [user, hash] : conf.web.basic_auth_users) {
    if (user.empty() || user.find(':') != std::string::npos) {
      return Error(fmt::format(
          "LoadConfig web.basic_auth_users: user name \"{}\" is empty or holds a ':'", user));
    }
    if (!IsBcryptHash(hash)) {
      return Error(fmt::format(
          "LoadConfig web.basic_auth_users.{}: the value is not a bcrypt hash ($2a$, $2b$ or "
          "$2y$ and a cost of 04 to 31)",
          user));
    }
  }
  return std::nullopt;
}

}  // namespace obv::web
