#include "utils/web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "utils/tools/ascii_case.h"
#include "utils/tools/helpers.h"

namespace obv::web {
namespace {

constexpr size_t kBcryptLength = 60;

bool IsBcryptBase64(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// The bcrypt hash of password with the salt and cost of setting; empty when crypt refuses.
std::string Bcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(password.c_str(), setting.c_str(), data.get(),
                               static_cast<int>(sizeof(crypt_data)));
  return out == nullptr || out[0] == '*' ? std::string() : std::string(out);
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptLength) return false;
  const std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return false;
  const char tens = hash[4], ones = hash[5];
  if (tens < '0' || tens > '3' || ones < '0' || ones > '9' || hash[6] != '$') return false;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), IsBcryptBase64);
}

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() ||
      !tools::EqualsIgnoreCase(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  auto decoded = tools::Base64Decode(header, false, true);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

BasicAuthUsers::BasicAuthUsers(std::map<std::string, std::string> users)
    : users_(std::move(users)), key_secret_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_secret_.data()),
                 static_cast<int>(key_secret_.size())) != 1) {
    // Without randomness nothing is remembered: every request pays for its check.
    key_secret_.clear();
  }
}

std::string BasicAuthUsers::Key(const Credentials& c) const {
  std::string pair = c.user;
  pair.push_back('\0');
  pair += c.password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  HMAC(EVP_sha256(), key_secret_.data(), static_cast<int>(key_secret_.size()),
       reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), md, &md_len);
  OPENSSL_cleanse(pair.data(), pair.size());
  return std::string(reinterpret_cast<const char*>(md), md_len);
}

bool BasicAuthUsers::Cached(const Credentials& c) const {
  if (key_secret_.empty()) return false;
  const std::string key = Key(c);
  tools::MutexLock lock(mu_);
  return passed_.contains(key);
}

bool BasicAuthUsers::Verify(const Credentials& c) {
  if (users_.empty()) return false;
  const auto it = users_.find(c.user);
  // An unknown user costs the same check, against a hash of a user that exists.
  const std::string& hash = it == users_.end() ? users_.begin()->second : it->second;
  const std::string computed = Bcrypt(c.password, hash);
  const bool same = computed.size() == hash.size() &&
                    CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  if (!same || it == users_.end()) return false;
  if (!key_secret_.empty()) {
    std::string key = Key(c);
    tools::MutexLock lock(mu_);
    if (passed_.insert(key).second) {
      order_.push_back(std::move(key));
      if (order_.size() > kMaxRemembered) {
        passed_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  return true;
}

}  // namespace obv::web
