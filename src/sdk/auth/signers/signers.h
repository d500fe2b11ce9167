// Signers: what request signing needs from a credential (access key id, extra parameters,
// method names, the signature). The access-key and security-token signers hold their
// credential unchanged and never fail; they are immutable and safe to share between tasks.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/auth/credentials/credentials.h"
#include "sdk/errors/sdk_error.h"

namespace obv::sdk::auth::signers {

using StringMap = std::map<std::string, std::string>;

class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::expected<std::string, errors::SdkError> GetAccessKeyId() const = 0;
  virtual StringMap GetExtraParam() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetType() const = 0;
  virtual std::string GetVersion() const = 0;
  // The signature of the text, keyed with the secret followed by the suffix.
  virtual std::string Sign(std::string_view stringToSign, std::string_view secretSuffix) const = 0;
};

// Base64 (standard, padded) of HMAC-SHA1 over source keyed with secret.
std::string ShaHmac1(std::string_view source, std::string_view secret);

// Signs with HMAC-SHA1 keyed by the credential's secret.
class HmacSha1Signer : public Signer {
 public:
  std::expected<std::string, errors::SdkError> GetAccessKeyId() const override { return id_; }
  std::string GetName() const override { return "HMAC-SHA1"; }
  std::string GetType() const override { return ""; }
  std::string GetVersion() const override { return "1.0"; }
  std::string Sign(std::string_view stringToSign, std::string_view secretSuffix) const override {
    return ShaHmac1(stringToSign, secret_ + std::string(secretSuffix));
  }

 protected:
  explicit HmacSha1Signer(const credentials::KeyCredential& credential)
      : id_(credential.AccessKeyId), secret_(credential.AccessKeySecret) {}

 private:
  std::string id_;
  std::string secret_;
};

class AccessKeySigner final : public HmacSha1Signer {
 public:
  explicit AccessKeySigner(const credentials::AccessKeyCredential& credential)
      : HmacSha1Signer(credential) {}
  StringMap GetExtraParam() const override { return {}; }
};

class StsTokenSigner final : public HmacSha1Signer {
 public:
  explicit StsTokenSigner(const credentials::StsTokenCredential& credential)
      : HmacSha1Signer(credential), token_(credential.AccessKeyStsToken) {}
  StringMap GetExtraParam() const override { return {{"SecurityToken", token_}}; }

 private:
  std::string token_;
};

// The signer of a credential kind; any kind not built here fails with
// "SDK.UnsupportedCredential".
std::expected<std::shared_ptr<const Signer>, errors::SdkError> NewSignerWithCredential(
    const credentials::Credential& credential);

}  // namespace obv::sdk::auth::signers
