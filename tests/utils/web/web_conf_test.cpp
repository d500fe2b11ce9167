#include "utils/web/web_conf.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "metrics/metrics_loader/conf_checks.h"
#include "support/test_app.h"
#include "support/test_pki.h"
#include "utils/config/conf_secrets.h"
#include "utils/config/conf_yaml.h"

namespace obv::web {
namespace {

const obv::testing::TestPki& Pki() { return obv::testing::SharedTestPki(); }
std::string Hash(const std::string& password) { return obv::testing::BcryptHash(password); }

TEST(WebConf, TlsSections) {
  const auto& pki = Pki();
  obv::testing::WriteFile(pki.File("empty.pem"), "");
  obv::testing::WriteFile(pki.File("garbage.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
  struct Case {
    std::string name;
    config::ObvTlsServerConfig tls;
    std::string error;  // "" : accepted; else a part of the refusal
    ClientAuth auth = ClientAuth::kNoClientCert;
  };
  const std::string cert = pki.server_cert(), key = pki.server_key(), ca = pki.ca_cert();
  const Case cases[] = {
      {"https", {cert, key, "", ""}, ""},
      {"ca alone means verify", {cert, key, ca, ""}, "", ClientAuth::kRequireAndVerifyClientCert},
      {"named policy",
       {cert, key, ca, "VerifyClientCertIfGiven"},
       "",
       ClientAuth::kVerifyClientCertIfGiven},
      {"any certificate",
       {cert, key, "", "RequireAnyClientCert"},
       "",
       ClientAuth::kRequireAnyClientCert},
      {"unknown policy",
       {cert, key, ca, "requireandverifyclientcert"},
       "web.tls_server_config.client_auth_type: \"requireandverifyclientcert\" is none of"},
      {"verify without ca",
       {cert, key, "", "RequireAndVerifyClientCert"},
       "web.tls_server_config.client_ca_file: missing"},
      {"ca but no certificate asked",
       {cert, key, ca, "NoClientCert"},
       "web.tls_server_config.client_ca_file: " + ca + " is given but"},
      {"no key", {cert, "", "", ""}, "web.tls_server_config.key_file: missing"},
      {"ca without https", {"", "", ca, ""}, "web.tls_server_config.cert_file: missing"},
      {"missing cert file",
       {pki.File("nope.crt"), key, "", ""},
       "web.tls_server_config.cert_file: open " + pki.File("nope.crt") + ": "},
      {"cert is a folder",
       {pki.dir, key, "", ""},
       "web.tls_server_config.cert_file: " + pki.dir + " is not a regular file"},
      {"empty cert",
       {pki.File("empty.pem"), key, "", ""},
       "web.tls_server_config.cert_file: " + pki.File("empty.pem") + ": no PEM certificate"},
      {"garbage cert",
       {pki.File("garbage.pem"), key, "", ""},
       "web.tls_server_config.cert_file: " + pki.File("garbage.pem") + ": no PEM certificate"},
      {"key is a certificate",
       {cert, cert, "", ""},
       "web.tls_server_config.key_file: " + cert + ": no PEM private key"},
      {"key of another certificate",
       {cert, pki.other_key(), "", ""},
       "web.tls_server_config.key_file: " + pki.other_key() + " is not the key of cert_file " +
           cert},
      {"ca file without certificate",
       {cert, key, key, ""},
       "web.tls_server_config.client_ca_file: " + key + ": no PEM certificate"},
  };
  for (const auto& c : cases) {
    config::ObvConf conf;
    conf.web.tls_server_config = c.tls;
    const Status checked = CheckWebConf(conf);
    if (c.error.empty()) {
      EXPECT_FALSE(checked) << c.name << ": " << checked->text();
      auto files = LoadTlsFiles(conf.web);
      ASSERT_TRUE(files && *files) << c.name;
      EXPECT_EQ((*files)->client_auth, c.auth) << c.name;
      EXPECT_NE((*files)->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_NE(checked->text().find(c.error), std::string::npos)
          << c.name << ": " << checked->text();
      // The same refusal at start (the collector's checks) and in --check-config.
      const Status again = metrics::CheckConfValues(conf);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->text(), checked->text());
    }
  }
}

TEST(WebConf, NothingSetIsPlainHttp) {
  config::ObvConf conf;
  EXPECT_FALSE(conf.web.Configured());
  EXPECT_FALSE(CheckWebConf(conf));
  auto files = LoadTlsFiles(conf.web);
  ASSERT_TRUE(files);
  EXPECT_FALSE(*files);
}

TEST(WebConf, BasicAuthUsersAndListenAddress) {
  const std::string good = Hash("pw");
  struct Case {
    std::string name;
    std::map<std::string, std::string> users;
    std::string listen;
    std::string error;
  };
  const Case cases[] = {
      {"bcrypt", {{"alice", good}, {"bob", "$2y$10$" + std::string(53, 'a')}}, "", ""},
      {"plain password", {{"alice", "secret"}}, "", "web.basic_auth_users.alice: "},
      {"sha512 crypt",
       {{"alice", "$6$salt$" + std::string(86, 'a')}},
       "",
       "web.basic_auth_users.alice: the value is not a bcrypt hash"},
      {"cost too low", {{"alice", "$2b$03$" + std::string(53, 'a')}}, "", "alice: the value"},
      {"empty hash", {{"alice", ""}}, "", "web.basic_auth_users.alice"},
      {"colon in user", {{"a:b", good}}, "", "user name \"a:b\""},
      {"ipv4", {}, "127.0.0.1", ""},
      {"ipv6", {}, "::1", ""},
      {"bracketed ipv6", {}, "[::1]", ""},
      {"host name", {}, "localhost", ""},
      {"with port", {}, "127.0.0.1:9123", "serverconf.listen_address: \"127.0.0.1:9123\""},
      {"url", {}, "http://0.0.0.0", "serverconf.listen_address"},
  };
  for (const auto& c : cases) {
    config::ObvConf conf;
    conf.web.basic_auth_users = c.users;
    conf.serverconf.listen_address = c.listen;
    const Status checked = CheckWebConf(conf);
    if (c.error.empty()) {
      EXPECT_FALSE(checked) << c.name << ": " << checked->text();
    } else {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_NE(checked->text().find(c.error), std::string::npos)
          << c.name << ": " << checked->text();
      // The refusal never shows the value.
      for (const auto& [user, hash] : c.users) {
        if (!hash.empty()) {
          EXPECT_EQ(checked->text().find(hash), std::string::npos) << c.name;
        }
      }
    }
  }
}

TEST(WebConf, ReadWrittenAndMasked) {
  const std::string hash = Hash("pw");
  const std::string text = R"(serverconf:
  listen_address: 127.0.0.1
web:
  tls_server_config:
    cert_file: /etc/obv/server.crt
    key_file: /etc/obv/server.key
    client_ca_file: /etc/obv/ca.crt
    client_auth_type: VerifyClientCertIfGiven
  basic_auth_users:
    alice: )" + hash + R"(
  health_without_auth: false
)";
  auto conf = config::ParseConfYaml(text);
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_EQ(conf->serverconf.listen_address, "127.0.0.1");
  EXPECT_EQ(conf->web.tls_server_config.cert_file, "/etc/obv/server.crt");
  EXPECT_EQ(conf->web.tls_server_config.key_file, "/etc/obv/server.key");
  EXPECT_EQ(conf->web.tls_server_config.client_ca_file, "/etc/obv/ca.crt");
  EXPECT_EQ(conf->web.tls_server_config.client_auth_type, "VerifyClientCertIfGiven");
  EXPECT_EQ(conf->web.basic_auth_users.at("alice"), hash);
  EXPECT_FALSE(conf->web.health_without_auth);

  // Both masked forms keep the paths and the user, never the hash.
  for (const std::string& shown :
       {*config::MarshalConfYaml(config::MaskSecrets(*conf)), config::MaskConfSecrets(text),
        config::MaskConfSecrets(text + "\n\t: not yaml [")}) {
    EXPECT_EQ(shown.find(hash), std::string::npos) << shown;
    EXPECT_EQ(shown.find("$2b$"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/etc/obv/server.key"), std::string::npos) << shown;
  }
  EXPECT_NE(config::MaskConfSecrets(text).find("alice"), std::string::npos);

  // Written out and read back: the same section.
  auto again = config::ParseConfYaml(*config::MarshalConfYaml(*conf));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->web.basic_auth_users, conf->web.basic_auth_users);
  EXPECT_EQ(again->web.tls_server_config.client_auth_type, "VerifyClientCertIfGiven");
  EXPECT_FALSE(again->web.health_without_auth);
  EXPECT_EQ(again->serverconf.listen_address, "127.0.0.1");

  // A type mismatch names its line.
  auto bad = config::ParseConfYaml("web:\n  basic_auth_users: [alice]\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("line 2"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace obv::web
