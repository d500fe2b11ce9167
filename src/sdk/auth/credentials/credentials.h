// Account credentials a client is built from. The exporter uses an access key, or an access
// key with a security token; the kinds that fetch temporary credentials themselves (role
// assumption, instance roles, key pairs, bearer tokens) and the credential-provider chain are
// not built. Immutable once built; share as std::shared_ptr<const Credential>.
#pragma once

#include <string>
#include <utility>

namespace obv::sdk::auth::credentials {

class Credential {
 public:
  virtual ~Credential() = default;
  // The kind's type name, as shown by "Specified credential (type = %s) ...".
  virtual std::string TypeName() const = 0;
};

// An access key id and its secret, what every kind built here carries.
class KeyCredential : public Credential {
 public:
  KeyCredential(std::string id, std::string secret)
      : AccessKeyId(std::move(id)), AccessKeySecret(std::move(secret)) {}
  std::string AccessKeyId;
  std::string AccessKeySecret;
};

class AccessKeyCredential final : public KeyCredential {
 public:
  using KeyCredential::KeyCredential;
  std::string TypeName() const override { return "AccessKeyCredential"; }
};

class StsTokenCredential final : public KeyCredential {
 public:
  StsTokenCredential(std::string id, std::string secret, std::string token)
      : KeyCredential(std::move(id), std::move(secret)), AccessKeyStsToken(std::move(token)) {}
  std::string TypeName() const override { return "StsTokenCredential"; }
  std::string AccessKeyStsToken;
};

// Older form of the access key.
class BaseCredential final : public KeyCredential {
 public:
  using KeyCredential::KeyCredential;
  std::string TypeName() const override { return "BaseCredential"; }
};

}  // namespace obv::sdk::auth::credentials
