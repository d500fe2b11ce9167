// The web section of the configuration: how the HTTP server protects its endpoints (TLS,
// client certificates, basic auth) and where it listens. The checks read every file the
// section names, as the server will, and refuse naming the key and the file. Stateless; any
// task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/config/obv_conf.h"
#include "utils/tools/error.h"

namespace obv::web {

// What the server asks of a client's certificate (web.tls_server_config.client_auth_type).
enum class ClientAuth {
  kNoClientCert,                // none asked for
  kRequestClientCert,           // asked for, not needed, not checked
  kRequireAnyClientCert,        // needed, not checked
  kVerifyClientCertIfGiven,     // not needed; one given must chain to the client CAs
  kRequireAndVerifyClientCert,  // needed and must chain to the client CAs
};

// The policy a name gives, nullopt for an unknown one.
std::optional<ClientAuth> ParseClientAuth(std::string_view name);
std::string_view ClientAuthName(ClientAuth auth);
bool AsksForCertificate(ClientAuth auth);
bool RequiresCertificate(ClientAuth auth);
bool VerifiesCertificate(ClientAuth auth);

// The policy of a checked section: the name given, else RequireAndVerifyClientCert when
// client_ca_file is given, else NoClientCert.
ClientAuth ClientAuthOf(const config::ObvTlsServerConfig& tls);

// True when the server speaks HTTPS (a certificate and a key are given).
bool TlsEnabled(const config::ObvWeb& web);

// The files of the TLS section as the server takes them (PEM texts).
struct TlsFiles {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;  // empty when no client_ca_file
  ClientAuth client_auth = ClientAuth::kNoClientCert;
};

// Reads and checks the TLS files: cert_file and key_file both given, each a regular file
// that parses, the key that of the certificate; client_ca_file (when given) holds at least
// one certificate; client_auth_type known, and a policy that checks certificates has
// client_ca_file. nullopt when TLS is off and nothing else of it is set.
Result<std::optional<TlsFiles>> LoadTlsFiles(const config::ObvWeb& web);

// Refuses, naming the key (and the file): serverconf.listen_address that is no address or
// host name, a TLS section LoadTlsFiles refuses, a web.basic_auth_users entry with an empty
// user name or a value that is not a bcrypt hash.
Status CheckWebConf(const config::ObvConf& conf);

}  // namespace obv::web
