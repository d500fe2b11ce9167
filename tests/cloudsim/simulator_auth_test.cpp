// Routing and authentication: valid requests of each style pass, and every kind of bad
// credential is refused the way a client can tell apart.
#include <gtest/gtest.h>

#include "cloudsim/auth.h"
#include "cloudsim/simulator.h"
#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

using namespace testing;
using std::chrono::minutes;

// A complete query for account 100, the owner of both kAk1 and kSts, so a refusal in the tests
// below comes from the credentials, the routing or the signing and not from the parameters.
const std::map<std::string, std::string> kCursorParams{
    {"Namespace", "nbx_vmk_dashboard"},
    {"Metric", "cpu_total"},
    {"Period", "60"},
    {"Matchers", R"([{"Label":"userId","Value":"100","Operator":"EQUALS"}])"}};

// The server's string to sign, as a client's error wrapper reads it from the message.
std::string ServerStringToSign(const std::string& message) {
  // Without the marker the result is a fixed text that equals no string to sign, so a comparison
  // fails and shows the reason.
  const auto pos = message.find(kServerStringToSign);
  return pos == std::string::npos ? "<no marker>"
                                  : message.substr(pos + kServerStringToSign.size());
}

// Each case signs the same query with its own credential and clock skew. The table brackets the
// accepted skew: 14 minutes either way passes and 16 minutes either way is refused as expired.
// STS.OLD needs no skew, since its token ran out more than 22 hours before the fake clock starts.
TEST(CloudsimAuth, RpcCredentialsTable) {
  struct Case {
    const char* name;
    Cred cred;
    minutes skew;
    int status;
    const char* code;  // empty: success
  };
  const Case cases[] = {
      {"access key", kAk1, minutes(0), 200, ""},
      {"security token", kSts, minutes(0), 200, ""},
      {"clock 14 min behind", kAk1, minutes(-14), 200, ""},
      {"clock 14 min ahead", kAk1, minutes(14), 200, ""},
      {"changed secret", {"AK1", "secret-X", ""}, minutes(0), 400, "SignatureDoesNotMatch"},
      {"changed token",
       {"STS.AK2", "secret-2", "tok-X"},
       minutes(0),
       400,
       "InvalidSecurityToken.MismatchWithAccessKey"},
      {"missing token", {"STS.AK2", "secret-2", ""}, minutes(0), 400, "MissingSecurityToken"},
      {"token on a permanent key",
       {"AK1", "secret-1", "tok-2"},
       minutes(0),
       400,
       "InvalidSecurityToken.MismatchWithAccessKey"},
      {"expired token",
       {"STS.OLD", "secret-3", "tok-3"},
       minutes(0),
       400,
       "InvalidSecurityToken.Expired"},
      {"unknown key", {"AK-NONE", "secret-1", ""}, minutes(0), 404, "InvalidAccessKeyId.NotFound"},
      {"timestamp 16 min old", kAk1, minutes(-16), 400, "InvalidTimeStamp.Expired"},
      {"timestamp 16 min ahead", kAk1, minutes(16), 400, "InvalidTimeStamp.Expired"},
  };
  for (const auto& c : cases) {
    // A new simulator for each case starts its counters at zero, so the exact counts checked below
    // belong to this one request.
    SimFixture f;
    const auto s = SignRpc(c.cred, kMonitorHost, "Cursor", kCursorParams, f.clock.Now() + c.skew);
    const auto r = f.sim.Handle(s.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const auto body = Body(r);
    // A success carries the number 200 in "Code", while a refusal carries a string there, so the
    // two need separate comparisons.
    if (std::string(c.code).empty()) {
      EXPECT_EQ(body["Code"], 200) << c.name;
      EXPECT_EQ(body["Success"], true) << c.name;
      EXPECT_FALSE(body["Cursor"].get<std::string>().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(body["Code"], c.code) << c.name;
    EXPECT_FALSE(body["RequestId"].get<std::string>().empty()) << c.name;
    // Refusals are counted under the operation the request was routed to, keyed "service:Action".
    // A wrong signature goes to signature_failures alone and every other refusal in the table to
    // auth_failures alone, so the two counters never overlap here.
    const auto op = f.Stats()["operations"]["monitor:Cursor"];
    const bool sig = std::string(c.code) == "SignatureDoesNotMatch";
    EXPECT_EQ(op["signature_failures"], sig ? 1 : 0) << c.name;
    EXPECT_EQ(op["auth_failures"], sig ? 0 : 1) << c.name;
    if (sig) {
      // A wrong secret: the server signed exactly the client's text, so the client can blame
      // the secret rather than itself.
      EXPECT_EQ(ServerStringToSign(body["Message"]), s.string_to_sign) << c.name;
    }
  }
}

TEST(CloudsimAuth, ChangedRequestShowsTheServersDifferentStringToSign) {
  SimFixture f;
  auto s = SignRpc(kAk1, kMonitorHost, "Cursor", kCursorParams, f.clock.Now());
  // The request is altered after signing, so its signature still covers Period=60 while the server
  // computes its own over Period=300.
  s.request.target = Replace(s.request.target, "Period=60", "Period=300");
  const auto body = Body(f.sim.Handle(s.request));
  EXPECT_EQ(body["Code"], "SignatureDoesNotMatch");
  const auto server = ServerStringToSign(body["Message"]);
  EXPECT_NE(server, s.string_to_sign);
  // The query is percent-encoded once more inside the string to sign, so the "=" of Period=300
  // appears there as %3D.
  EXPECT_NE(server.find("Period%3D300"), std::string::npos) << server;
}

TEST(CloudsimAuth, MissingSigningFieldsAreRefused) {
  SimFixture f;
  for (const char* field : {"AccessKeyId", "Signature", "Timestamp", "SignatureNonce"}) {
    auto s = SignRpc(kAk1, kMonitorHost, "Cursor", kCursorParams, f.clock.Now());
    // Skips the leading "/?" so that only the query is parsed. The rest is encoded again without a
    // new signature, which would no longer match; getting MissingParameter therefore shows that
    // absent fields are noticed before the signature is compared.
    auto params = ParseQuery(s.request.target.substr(2));
    params.erase(field);
    s.request.target = "/?" + FormEncode({params.begin(), params.end()});
    const auto body = Body(f.sim.Handle(s.request));
    EXPECT_EQ(body["Code"], "MissingParameter") << field;
    EXPECT_NE(body["Message"].get<std::string>().find(field), std::string::npos) << field;
  }
}

// The signature was made for parameters in the query. It stays valid after the move only because
// the server also takes the form body into the string it signs.
TEST(CloudsimAuth, RpcParametersInAFormBodyAreSignedToo) {
  SimFixture f;
  auto s = SignRpc(kAk1, kMonitorHost, "Cursor", kCursorParams, f.clock.Now());
  s.request.body = s.request.target.substr(2);  // everything in the body, nothing in the query
  s.request.target = "/";
  EXPECT_EQ(f.sim.Handle(s.request).status, 200);
}

TEST(CloudsimAuth, RoutingByHostActionAndVersion) {
  struct Case {
    const char* name;
    std::string host;
    std::string action;
    std::string version;
    int status;
    const char* code;
  };
  // Hosts match without regard to letter case or port. Each refused case differs from the first
  // one in a single field, so its code names the field that was wrong.
  const Case cases[] = {
      {"API host", kMonitorHost, "Cursor", "2019-01-01", 200, ""},
      {"export host", "export.monitor.nimbex.example", "Cursor", "2019-01-01", 200, ""},
      {"host with port and capitals", "Monitor.NIMBEX.example:8080", "Cursor", "2019-01-01", 200,
       ""},
      {"unknown host", "nosuch.nimbex.example", "Cursor", "2019-01-01", 404,
       "InvalidEndpoint.NotFound"},
      {"unknown action", kMonitorHost, "NoSuchAction", "2019-01-01", 404, "InvalidAction.NotFound"},
      {"other version", kMonitorHost, "Cursor", "2018-03-08", 400, "InvalidVersion"},
  };
  for (const auto& c : cases) {
    SimFixture f;
    const auto s = SignRpc(kAk1, c.host, c.action, kCursorParams, f.clock.Now(), "n", c.version);
    const auto r = f.sim.Handle(s.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The first character of an empty code is the terminator, which is false, so this block runs
    // for refusals only. All three kinds, the wrong version included, count as unrouted because no
    // operation was chosen.
    if (*c.code) {
      EXPECT_EQ(Body(r)["Code"], c.code) << c.name;
      EXPECT_EQ(f.Stats()["unrouted"]["requests"], 1) << c.name;
    }
  }
}

// A handler for operations the tests register themselves. It returns the id of the account that
// authentication found, and sets one item so that a test can see the count arrive in the
// statistics.
SimResponse Ok(const CallContext& c) {
  auto r = JsonAnswer(R"({"ok":true,"user":")" + c.account.user_id + "\"}", c.request_id);
  r.items = 1;
  return r;
}

// Requests of this style are routed by method and path, so TestRoa is registered with "GET" and
// "/test/roa" and an empty version. The refusals carry the same statuses and codes as in the RPC
// table.
TEST(CloudsimAuth, RoaRequests) {
  struct Case {
    const char* name;
    Cred cred;
    minutes skew;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"access key", kAk1, minutes(0), 200, ""},
      {"security token", kSts, minutes(0), 200, ""},
      {"changed secret", {"AK1", "nope", ""}, minutes(0), 400, "SignatureDoesNotMatch"},
      {"changed token",
       {"STS.AK2", "secret-2", "tok-X"},
       minutes(0),
       400,
       "InvalidSecurityToken.MismatchWithAccessKey"},
      {"missing token", {"STS.AK2", "secret-2", ""}, minutes(0), 400, "MissingSecurityToken"},
      {"unknown key", {"AK-NONE", "x", ""}, minutes(0), 404, "InvalidAccessKeyId.NotFound"},
      {"stale date", kAk1, minutes(-20), 400, "InvalidTimeStamp.Expired"},
  };
  for (const auto& c : cases) {
    SimFixture f;
    f.sim.AddOperation({"monitor", "TestRoa", "", "GET", "/test/roa", Ok});
    // A value with a space and an empty value are where two ways of writing the canonical query
    // could differ. The signature matches only if client and server write both alike.
    const auto s = SignRoa(c.cred, kMonitorHost, "GET", "/test/roa",
                           {{"page", "1"}, {"name", "a b"}, {"flag", ""}}, f.clock.Now() + c.skew);
    const auto r = f.sim.Handle(s.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (*c.code) {
      const auto body = Body(r);
      EXPECT_EQ(body["Code"], c.code) << c.name;
      if (std::string(c.code) == "SignatureDoesNotMatch") {
        EXPECT_EQ(ServerStringToSign(body["Message"]), s.string_to_sign) << c.name;
      }
    } else {
      // Both accepted keys belong to account 100, so the handler must see that account whichever
      // of them signed.
      EXPECT_EQ(Body(r)["user"], "100") << c.name;
      EXPECT_EQ(f.Stats()["operations"]["monitor:TestRoa"]["items"], 1) << c.name;
    }
  }
  // A malformed Authorization header is an incomplete signature.
  SimFixture f;
  f.sim.AddOperation({"monitor", "TestRoa", "", "GET", "/test/roa", Ok});
  auto s = SignRoa(kAk1, kMonitorHost, "GET", "/test/roa", {}, f.clock.Now());
  // The new value keeps a scheme and a key id but has no signature part, so it is refused for its
  // form before any signature can be compared.
  for (auto& [k, v] : s.request.headers)
    if (k == "Authorization") v = "nbx AK1";
  EXPECT_EQ(Body(f.sim.Handle(s.request))["Code"], "IncompleteSignature");
}

// Object storage refuses in its own way: bad credentials all give 403, where the other styles use
// 400 or 404, and the error is XML with shorter codes such as InvalidAccessKeyId.
TEST(CloudsimAuth, ObjectStorageRequests) {
  const std::string host = "bvs.nimbex.example";
  struct Case {
    const char* name;
    Cred cred;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"access key", kAk1, 200, ""},
      {"security token", kSts, 200, ""},
      {"changed secret", {"AK1", "nope", ""}, 403, "SignatureDoesNotMatch"},
      {"changed token", {"STS.AK2", "secret-2", "tok-X"}, 403, "InvalidSecurityToken"},
      {"unknown key", {"AK-NONE", "x", ""}, 403, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SimFixture f;
    f.sim.AddOperation({"bvs", "ListBuckets", "", "GET", "/", Ok});
    const auto s =
        SignBvs(c.cred, host, "GET", "/", {{"marker", ""}, {"max-keys", "100"}}, f.clock.Now());
    const auto r = f.sim.Handle(s.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (*c.code) {
      EXPECT_EQ(r.content_type, "application/xml") << c.name;
      EXPECT_NE(r.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
          << c.name << ": " << r.body;
    }
    if (std::string(c.code) == "SignatureDoesNotMatch") {
      // Requiring the closing tag directly after the text proves that the message ends with the
      // whole string to sign and that nothing was cut off or added.
      EXPECT_NE(r.body.find(std::string(kServerStringToSign) + s.string_to_sign + "</Message>"),
                std::string::npos)
          << r.body;
    }
  }
  // An operation that is not served (the bucket listing "GET /" is).
  SimFixture f;
  // The request is signed with a valid key, so the 501 is about the operation and not about the
  // credentials.
  const auto s = SignBvs(kAk1, host, "DELETE", "/", {}, f.clock.Now());
  const auto r = f.sim.Handle(s.request);
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.body.find("<Code>NotImplemented</Code>"), std::string::npos);
}

TEST(CloudsimAuth, RegionalHostsNameTheirRegion) {
  // The host pattern is filled in from the world: {domain} becomes nimbex.example and {region} one
  // of the listed regions, which gives monitor.rg-east-1.nimbex.example for the second one.
  SimFixture f("services:\n  monitor: [\"monitor.{region}.{domain}\"]\n");
  std::string region;
  // The handler copies the region into a string of the test, because the call context is only at
  // hand during the call and the check comes after it. This operation is found by action and
  // version, so method and path stay empty.
  f.sim.AddOperation({"monitor", "Where", "2019-01-01", "", "", [&](const CallContext& c) {
                        region = std::string(c.region);
                        return Ok(c);
                      }});
  const auto s = SignRpc(kAk1, "monitor.rg-east-1.nimbex.example", "Where", {}, f.clock.Now());
  EXPECT_EQ(f.sim.Handle(s.request).status, 200);
  EXPECT_EQ(region, "rg-east-1");
  // The override replaced the default hosts.
  EXPECT_EQ(f.sim.Handle(SignRpc(kAk1, kMonitorHost, "Where", {}, f.clock.Now()).request).status,
            404);
}

}  // namespace
}  // namespace obv::cloudsim
