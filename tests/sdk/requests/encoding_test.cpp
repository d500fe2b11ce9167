/*
 * Checks the encoding helpers that request signing is built on: escaping, form encoding, time
 * formats, nonces, digests and the masking of secrets for display. Expected values are literal
 * because a server must arrive at the same bytes. Nonces are random, so only their shape and
 * freshness are tested.
 */
#include "sdk/requests/encoding.h"

#include <gtest/gtest.h>

#include <set>

#include "sdk/sdk_test_support.h"

namespace obv::sdk::requests {
namespace {

TEST(EncodingTest, QueryEscapeKeepsUnreservedAndEncodesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"*", "%2A"},
      {"a=b&c/d+e%f:", "a%3Db%26c%2Fd%2Be%25f%3A"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

// Byte order puts "B" (0x42) before "_" (0x5F) and "a" (0x61).
TEST(EncodingTest, FormEncodingSortsByBytesAndKeepsEmptyValues) {
  EXPECT_EQ(GetUrlFormedMap({{"b", "2"}, {"a", ""}, {"B", "x y"}, {"_", "*"}}),
            "B=x+y&_=%2A&a=&b=2");
  EXPECT_EQ(GetUrlFormedMap({}), "");
}

TEST(EncodingTest, Timestamps) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(testing::kSignTime));
  EXPECT_EQ(GetTimeInFormatISO8601(t), "2024-05-06T07:08:09Z");
  EXPECT_EQ(GetTimeInFormatRFC2616(t), "Mon, 06 May 2024 07:08:09 GMT");
}

TEST(EncodingTest, NonceIsFreshHexWithItsFixedBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = GetUUID();
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 32u);
    for (char c : *n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *n;
    EXPECT_EQ((*n)[12], '2') << *n;  // byte 6: high nibble 2
    // Characters 16 and 17 are byte 8. Its top two bits must be 10, so the first digit is 8, 9, a
    // or b.
    const int byte8 = std::stoi(n->substr(16, 2), nullptr, 16);
    EXPECT_EQ(byte8 & 0xC0, 0x80) << *n;
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(EncodingTest, Md5OfTheEmptyBody) {
  EXPECT_EQ(GetMD5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(GetMD5Base64("{}"), "mZFLkyvTelC5g8XnyQrpOw==");
}

TEST(EncodingTest, MasksSecretsInQueriesAndStringsToSign) {
  // Names must match whole, so Signatures keeps its value.
  EXPECT_EQ(MaskQuerySecrets("/?A=1&Signature=abc%3D&SecurityToken=t&Signatures=x"),
            "/?A=1&Signature=******&SecurityToken=******&Signatures=x");
  EXPECT_EQ(MaskQuerySecrets("/path?SecurityToken"), "/path?SecurityToken");
  EXPECT_EQ(MaskStringToSign("GET\nx-nbx-security-token:tok\nx-nbx-version:1\n/"),
            "GET\nx-nbx-security-token:******\nx-nbx-version:1\n/");
  // In an escaped query the value ends at %26, not at an ampersand.
  EXPECT_EQ(MaskStringToSign("GET&%2F&RegionId%3Dr%26SecurityToken%3Dtok%252F%26SignatureMethod"),
            "GET&%2F&RegionId%3Dr%26SecurityToken%3D******%26SignatureMethod");
}

}  // namespace
}  // namespace obv::sdk::requests
