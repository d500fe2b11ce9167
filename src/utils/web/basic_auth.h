// HTTP basic auth against bcrypt hashes (web.basic_auth_users), checked with the system's
// crypt. A bcrypt check costs tens of milliseconds by design, so a pair that passed is
// remembered (as a keyed hash of the pair, never the password; a bounded number of them) and
// later requests with it cost a lookup.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/tools/mutex.h"

namespace obv::web {

// True for "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$" and 53 characters of
// bcrypt's base64.
bool IsBcryptHash(std::string_view hash);

struct Credentials {
  std::string user;
  std::string password;
};

// The pair of an "Authorization: Basic <base64 of user:password>" header; nullopt for any
// other scheme or a value that does not decode to a pair.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

// Thread-safe: Cached and Verify may be called from any thread at once.
class BasicAuthUsers {
 public:
  // Pairs remembered at most; the oldest is forgotten first.
  static constexpr size_t kMaxRemembered = 256;

  // users: user name to bcrypt hash, checked beforehand (IsBcryptHash).
  explicit BasicAuthUsers(std::map<std::string, std::string> users);

  // True when the pair has passed Verify before and is still remembered: no bcrypt cost.
  bool Cached(const Credentials& c) const;
  // The bcrypt check, in constant time whether the user exists or not; remembers a pair that
  // passes.
  bool Verify(const Credentials& c);

 private:
  std::string Key(const Credentials& c) const;

  const std::map<std::string, std::string> users_;
  std::string key_secret_;  // random, per process: the remembered keys say nothing outside it
  mutable tools::Mutex mu_;
  std::unordered_set<std::string> passed_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> order_ ABSL_GUARDED_BY(mu_);
};

}  // namespace obv::web
