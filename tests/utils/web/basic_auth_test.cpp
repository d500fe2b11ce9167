#include "utils/web/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "support/test_pki.h"
#include "utils/tools/helpers.h"

namespace obv::web {
namespace {

std::string Hash(const std::string& password, const char* prefix = "$2b$") {
  return obv::testing::BcryptHash(password, 4, prefix);
}

TEST(BasicAuth, BcryptHashForm) {
  const std::string body(53, 'A');
  struct Case {
    std::string hash;
    bool bcrypt;
  } cases[] = {
      {Hash("pw"), true},
      {Hash("pw", "$2y$"), true},
      {"$2a$10$" + body, true},
      {"$2y$31$" + body, true},
      {"$2b$03$" + body, false},        // cost below 4
      {"$2b$32$" + body, false},        // above 31
      {"$2x$10$" + body, false},        // not a bcrypt variant taken
      {"$2b$10$" + body + "A", false},  // too long
      {"$2b$10$" + body.substr(1), false},
      {"$2b$10$" + body.substr(1) + "+", false},  // not bcrypt's base64
      {"$2b$1a$" + body, false},
      {"$6$salt$abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBcryptHash(c.hash), c.bcrypt) << c.hash;
}

TEST(BasicAuth, AuthorizationHeader) {
  const auto b64 = [](const std::string& s) { return tools::Base64Encode(s); };
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> pair;
  } cases[] = {
      {"Basic " + b64("alice:pw"), std::pair{"alice", "pw"}},
      {"basic  " + b64("alice:pw:with:colons") + " ", std::pair{"alice", "pw:with:colons"}},
      {"BASIC " + b64(":"), std::pair{"", ""}},
      {"Basic " + b64("alice"), std::nullopt},  // no colon
      {"Basic not-base64!", std::nullopt},
      {"Bearer " + b64("alice:pw"), std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseBasicAuthorization(c.header);
    ASSERT_EQ(parsed.has_value(), c.pair.has_value()) << c.header;
    if (parsed) {
      EXPECT_EQ(parsed->user, c.pair->first) << c.header;
      EXPECT_EQ(parsed->password, c.pair->second) << c.header;
    }
  }
}

TEST(BasicAuth, VerifiesAndRemembersOnlyWhatPassed) {
  BasicAuthUsers users({{"alice", Hash("right")}, {"bob", Hash("other")}});
  const Credentials alice{"alice", "right"};
  EXPECT_FALSE(users.Cached(alice));
  EXPECT_FALSE(users.Verify({"alice", "wrong"}));
  EXPECT_FALSE(users.Verify({"alice", "other"}));  // bob's password
  EXPECT_FALSE(users.Verify({"carol", "right"}));  // no such user
  EXPECT_FALSE(users.Verify({"", ""}));
  EXPECT_FALSE(users.Cached({"alice", "wrong"}));
  EXPECT_FALSE(users.Cached({"carol", "right"}));

  EXPECT_TRUE(users.Verify(alice));
  EXPECT_TRUE(users.Cached(alice));
  // The pair, not the user or the password alone.
  EXPECT_FALSE(users.Cached({"alice", "right "}));
  EXPECT_FALSE(users.Cached({"bob", "right"}));
}

TEST(BasicAuth, RemembersABoundedNumber) {
  std::map<std::string, std::string> hashes;
  const size_t n = BasicAuthUsers::kMaxRemembered + 1;
  for (size_t i = 0; i < n; ++i) hashes["u" + std::to_string(i)] = Hash("p" + std::to_string(i));
  BasicAuthUsers users(hashes);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(users.Verify({"u" + std::to_string(i), "p" + std::to_string(i)}));
  }
  EXPECT_FALSE(users.Cached({"u0", "p0"}));  // the oldest went first
  EXPECT_TRUE(users.Cached({"u1", "p1"}));
  EXPECT_TRUE(users.Cached({"u" + std::to_string(n - 1), "p" + std::to_string(n - 1)}));
}

}  // namespace
}  // namespace obv::web
