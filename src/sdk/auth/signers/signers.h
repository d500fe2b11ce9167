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

class AccessKeySigner final : public Signer {
 public:
  explicit AccessKeySigner(credentials::AccessKeyCredential credential)
      : credential_(std::move(credential)) {}
  std::expected<std::string, errors::SdkError> GetAccessKeyId() const override {
    return credential_.AccessKeyId;
  }
  StringMap GetExtraParam() const override { return {}; }
  std::string GetName() const override { return "HMAC-SHA1"; }
  std::string GetType() const override { return ""; }
  std::string GetVersion() const override { return "1.0"; }
  std::string Sign(std::string_view stringToSign, std::string_view secretSuffix) const override {
    return ShaHmac1(stringToSign, credential_.AccessKeySecret + std::string(secretSuffix));
  }

 private:
  credentials::AccessKeyCredential credential_;
};

class StsTokenSigner final : public Signer {
 public:
  explicit StsTokenSigner(credentials::StsTokenCredential credential)
      : credential_(std::move(credential)) {}
  std::expected<std::string, errors::SdkError> GetAccessKeyId() const override {
    return credential_.AccessKeyId;
  }
  StringMap GetExtraParam() const override {
    return {{"SecurityToken", credential_.AccessKeyStsToken}};
  }
  std::string GetName() const override { return "HMAC-SHA1"; }
  std::string GetType() const override { return ""; }
  std::string GetVersion() const override { return "1.0"; }
  std::string Sign(std::string_view stringToSign, std::string_view secretSuffix) const override {
    return ShaHmac1(stringToSign, credential_.AccessKeySecret + std::string(secretSuffix));
  }

 private:
  credentials::StsTokenCredential credential_;
};

// The signer of a credential kind; any kind not built here fails with
// "SDK.UnsupportedCredential".
std::expected<std::shared_ptr<const Signer>, errors::SdkError> NewSignerWithCredential(
    const credentials::Credential& credential);

}  // namespace obv::sdk::auth::signers
