/*
 * Computes the keyed signature and picks the signer that matches a credential's concrete type.
 */
#include "sdk/auth/signers/signers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/tools/helpers.h"

namespace obv::sdk::auth::signers {

std::string ShaHmac1(std::string_view source, std::string_view secret) {
  // Sized for the largest digest OpenSSL can produce; SHA-1 fills 20 bytes, and md_len passes on
  // just those, giving 28 Base64 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(source.data()), source.size(), md, &md_len);
  return tools::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), md_len));
}

std::expected<std::shared_ptr<const Signer>, errors::SdkError> NewSignerWithCredential(
    const credentials::Credential& credential) {
  using namespace credentials;
  // A pointer dynamic_cast yields null on a mismatch, so each test falls through to the next. The
  // tested classes are final siblings, so at most one matches and the order does not matter.
  if (const auto* c = dynamic_cast<const AccessKeyCredential*>(&credential)) {
    return std::make_shared<AccessKeySigner>(*c);
  }
  if (const auto* c = dynamic_cast<const BaseCredential*>(&credential)) {
    // AccessKeySigner accepts only an AccessKeyCredential, so the id and secret are copied into a
    // temporary one, from which the signer takes its own copies.
    return std::make_shared<AccessKeySigner>(
        AccessKeyCredential(c->AccessKeyId, c->AccessKeySecret));
  }
  if (const auto* c = dynamic_cast<const StsTokenCredential*>(&credential)) {
    return std::make_shared<StsTokenSigner>(*c);
  }
  return std::unexpected(errors::SdkError(
      errors::NewClientError(errors::UnsupportedCredentialErrorCode,
                             errors::UnsupportedCredentialErrorMessage(credential.TypeName()))));
}

}  // namespace obv::sdk::auth::signers
