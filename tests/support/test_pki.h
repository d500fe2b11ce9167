// Certificates for TLS tests, made by the openssl command: a CA, a server certificate of it for
// 127.0.0.1 and localhost, a client certificate of it, and a client certificate of another CA.
// EC keys (P-256): quick to make. Also bcrypt hashes as basic-auth users are configured.
// Header-only, shared by the unit and integration tests.
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace obv::testing {

struct TestPki {
  std::string dir;
  std::string File(const std::string& name) const { return dir + "/" + name; }
  std::string ca_cert() const { return File("ca.crt"); }
  std::string server_cert() const { return File("server.crt"); }
  std::string server_key() const { return File("server.key"); }
  std::string client_cert() const { return File("client.crt"); }
  std::string client_key() const { return File("client.key"); }
  std::string foreign_cert() const { return File("foreign.crt"); }  // of another CA
  std::string foreign_key() const { return File("foreign.key"); }
  std::string other_key() const { return File("other.key"); }  // a key of no certificate here

  // Makes the files in dir, which exists; the openssl output when that fails, else "".
  std::string Make() const {
    const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 3 -subj "/CN=$2"; }
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -set_serial "$5" -days 3 \
    -extfile "$1.ext" -out "$1.crt"
}
ca ca "test CA"
ca foreign-ca "foreign CA"
leaf server localhost ca "subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth" 11
leaf client "test client" ca "extendedKeyUsage=clientAuth" 12
leaf foreign "foreign client" foreign-ca "extendedKeyUsage=clientAuth" 13
key other.key
)";
    {
      std::ofstream out(File("make.sh"));
      out << script;
    }
    const std::string cmd = "cd '" + dir + "' && sh make.sh > openssl.log 2>&1";
    if (std::system(cmd.c_str()) == 0) return "";
    std::ifstream in(File("openssl.log"));
    std::stringstream log;
    log << in.rdbuf();
    return "openssl failed: " + log.str();
  }
};

// One set of files for every test of a process, in a folder of its own under TMPDIR (or /tmp),
// left in place; a failed openssl run fails the calling test.
inline const TestPki& SharedTestPki() {
  static const TestPki* pki = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/obv-pki-XXXXXX";
    auto* p = new TestPki{::mkdtemp(dir.data()) ? dir : ""};
    const std::string failed = p->dir.empty() ? "mkdtemp failed" : p->Make();
    EXPECT_EQ(failed, "");
    return p;
  }();
  return *pki;
}

// A bcrypt hash of password at cost (4: the cheapest), prefix "$2b$" or "$2y$"; "" on failure.
inline std::string BcryptHash(const std::string& password, int cost = 4,
                              const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof(data));
  return out ? out : "";
}

}  // namespace obv::testing
