/*
 * Checks the signing primitives on their own: HMAC and base64, query decoding, the strings to sign
 * for RPC, ROA and object storage, and date parsing. Most expected strings are literals, so they
 * do not depend on the code under test. One test instead signs with the separate test client and
 * compares its strings with those the simulator rebuilds from the finished request.
 */
#include "cloudsim/signature.h"

#include <gtest/gtest.h>

#include "cloudsim/auth.h"
#include "sim_client.h"

namespace obv::cloudsim {
namespace {

TEST(CloudsimSignature, HmacSha1MatchesAKnownVector) {
  // HMAC-SHA1("key", "The quick brown fox jumps over the lazy dog") = de7c9b85...c9db4d9
  EXPECT_EQ(HmacSha1Base64("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(CloudsimSignature, QueryDecoding) {
  // "+" and "%20" both become a space, "c" without "=" gets an empty value, and the invalid escape
  // "%zz" stays as it is. A piece without a name and the empty one between "&&" are dropped, and
  // of the two values for "f" the last wins.
  const Params p = ParseQuery("a=1&b=x+y%20z&c&d=&e=%7E%2a%zz&=skipped&&f=1&f=2");
  EXPECT_EQ(p,
            (Params{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", ""}, {"e", "~*%zz"}, {"f", "2"}}));
}

// Strings to sign written out by hand from the signing rules.
TEST(CloudsimSignature, RpcStringToSignEncodesSpacesStarsAndTildes) {
  // Signature itself is left out, but the empty SignatureType stays as "SignatureType=". The
  // string to sign encodes the canonical query a second time, so a space goes from "%20" to
  // "%2520" and "*" from "%2A" to "%252A".
  const Params p{{"Action", "Cursor"},
                 {"Metric", "a b*c~"},
                 {"SignatureType", ""},
                 {"Signature", "ignored"},
                 {"Z", "="}};
  EXPECT_EQ(RpcCanonicalQuery(p), "Action=Cursor&Metric=a%20b%2Ac~&SignatureType=&Z=%3D");
  EXPECT_EQ(RpcStringToSign("POST", p),
            "POST&%2F&Action%3DCursor%26Metric%3Da%2520b%252Ac~%26SignatureType%3D%26Z%3D%253D");
}

TEST(CloudsimSignature, RoaStringToSign) {
  // The x-nbx- headers are given out of order to show that they get sorted by name. The prefix
  // match is case-sensitive, and x-sdk-client is not signed. In the query, "empty" loses its "="
  // and the names are sorted.
  const HeaderList h{{"Accept", "application/json"},
                     {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                     {"Content-Type", "application/json;charset=utf-8"},
                     {"Date", "Mon, 06 May 2024 07:08:09 GMT"},
                     {"x-nbx-version", "2019-01-01"},
                     {"x-nbx-signature-method", "HMAC-SHA1"},
                     {"X-Nbx-Not-Signed", "upper case is no x-nbx- header"},
                     {"x-sdk-client", "cpp/1.0.0"}};
  EXPECT_EQ(RoaStringToSign("GET", "/instances",
                            {{"pageNumber", "1"}, {"includeV4", "true"}, {"empty", ""}}, h),
            "GET\napplication/json\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/json;charset=utf-8\n"
            "Mon, 06 May 2024 07:08:09 GMT\nx-nbx-signature-method:HMAC-SHA1\n"
            "x-nbx-version:2019-01-01\n/instances?empty&includeV4=true&pageNumber=1");
  // Missing or empty standard headers leave no line at all.
  EXPECT_EQ(RoaStringToSign("GET", "/r", {}, {{"Accept", ""}, {"Date", "D"}}), "GET\nD\n/r");
}

TEST(CloudsimSignature, BvsStringToSign) {
  // Here the names are matched in any case and written in lower case, unlike in the ROA form.
  // Content-MD5 and Content-Type are absent but keep their empty lines.
  const HeaderList h{{"Date", "Mon, 06 May 2024 07:08:09 GMT"},
                     {"X-Bvs-Security-Token", "tok"},
                     {"X-Bvs-Meta-A", "1"},
                     {"User-Agent", "x"}};
  // Neither marker nor max-keys is a signed sub-resource; "acl" is.
  EXPECT_EQ(BvsStringToSign("GET", "/", {{"marker", ""}, {"max-keys", "100"}}, h),
            "GET\n\n\nMon, 06 May 2024 07:08:09 GMT\nx-bvs-meta-a:1\nx-bvs-security-token:tok\n/");
  EXPECT_EQ(BvsStringToSign("GET", "/", {{"acl", ""}, {"max-keys", "1"}}, {}), "GET\n\n\n\n/?acl");
}

TEST(CloudsimSignature, ServerAndTestClientAgree) {
  using namespace testing;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto rpc = SignRpc({"AK", "s", ""}, "h", "Cursor", {{"Metric", "a b*c~"}}, now);
  // Skips the leading "/?" of the target. What remains includes Signature, which RpcStringToSign
  // leaves out.
  EXPECT_EQ(RpcStringToSign("POST", ParseQuery(rpc.request.target.substr(2))), rpc.string_to_sign);
  const auto roa = SignRoa({"AK", "s", "t"}, "h", "GET", "/p", {{"q", "x y"}, {"e", ""}}, now);
  const auto target = roa.request.target;
  EXPECT_EQ(RoaStringToSign("GET", "/p", ParseQuery(target.substr(target.find('?') + 1)),
                            roa.request.headers),
            roa.string_to_sign);
  EXPECT_NE(roa.string_to_sign.find("x-nbx-security-token:t\n"), std::string::npos);
}

TEST(CloudsimSignature, Rfc1123Dates) {
  EXPECT_EQ(ParseRfc1123("Tue, 14 Nov 2023 22:13:20 GMT"),
            std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // Wrong zone name, unknown month, hour 25 and another date format are each refused, as is empty
  // text.
  for (const char* bad : {"", "Tue, 14 Nov 2023 22:13:20 UTC", "Tue, 14 Foo 2023 22:13:20 GMT",
                          "Tue, 14 Nov 2023 25:13:20 GMT", "2023-11-14T22:13:20Z"})
    EXPECT_FALSE(ParseRfc1123(bad)) << bad;
}

// Where system_clock counts 64-bit nanoseconds, as in libstdc++, it spans roughly the years 1677
// to 2262. The years 322 and 9999 lie outside, and both parsers must return the nearest limit
// rather than overflow or refuse the date.
TEST(CloudsimSignature, DatesBeyondTheClocksRangeSaturate) {
  using std::chrono::system_clock;
  const struct {
    const char* rfc1123;
    const char* iso8601;
    system_clock::time_point want;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z", system_clock::time_point()},
      {"Mon, 14 Nov 0322 22:10:00 GMT", "0322-11-14T22:10:00Z", system_clock::time_point::min()},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z", system_clock::time_point::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRfc1123(c.rfc1123), c.want) << c.rfc1123;
    EXPECT_EQ(ParseIso8601(c.iso8601), c.want) << c.iso8601;
  }
}

}  // namespace
}  // namespace obv::cloudsim
