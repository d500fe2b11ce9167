/*
 * Checks how failures of the cloud API become error objects, and what those objects tell a caller.
 * Server errors are parsed from a status and body, client errors are built from a code and
 * message, and both can be wrapped in an SdkError together with the response. The wrapped form
 * decides whether a call is worth repeating and whether it was throttled. Most expectations are
 * exact texts, so a change of wording or line order in an error breaks them.
 */
#include "sdk/errors/errors.h"

#include <gtest/gtest.h>

#include "sdk/errors/sdk_error.h"
#include "sdk/responses/response.h"
#include "support/outcome.h"

namespace obv::sdk::errors {
namespace {

TEST(ServerErrorTest, ReadsTheBody) {
  // Covers the fallbacks of the parser. A body that is not a JSON object, such as plain text or
  // the array [1,2], becomes the message unchanged and leaves the other fields empty. Inside an
  // object each field is read on its own, so the numeric Code of the 403 row is dropped while its
  // HostId and Recommend are still taken.
  const struct {
    int status;
    std::string body;
    std::string code, message, requestId, hostId, recommend;
  } cases[] = {
      {400, R"({"Code":"Throttling.User","Message":"Request was denied","RequestId":"r-1"})",
       "Throttling.User", "Request was denied", "r-1", "", ""},
      {500, "upstream broke", "", "upstream broke", "", "", ""},
      // A number is no code; a non-string message leaves the body as message.
      {403, R"({"Code":403,"Message":{"x":1},"HostId":"h","Recommend":"see docs"})", "",
       R"({"Code":403,"Message":{"x":1},"HostId":"h","Recommend":"see docs"})", "", "h",
       "see docs"},
      {502, "[1,2]", "", "[1,2]", "", "", ""},
  };
  for (const auto& c : cases) {
    const ServerError e = NewServerError(c.status, c.body, "");
    EXPECT_EQ(e.HttpStatus(), c.status);
    EXPECT_EQ(e.ErrorCode(), c.code) << c.body;
    EXPECT_EQ(e.Message(), c.message) << c.body;
    EXPECT_EQ(e.RequestId(), c.requestId);
    EXPECT_EQ(e.HostId(), c.hostId);
    EXPECT_EQ(e.Recommend(), c.recommend);
    EXPECT_FALSE(e.OriginError().has_value());
  }
}

TEST(ServerErrorTest, Text) {
  ServerError e = NewServerError(400, R"({"Code":"C","Message":"M","RequestId":"R"})", "note:");
  // The last argument is a note put directly in front of the recommendation, with no separator,
  // hence "note:rec" in the text.
  e.recommend = "rec";
  EXPECT_EQ(e.Error(),
            "SDK.ServerError\nErrorCode: C\nRecommend: note:rec\nRequestId: R\nMessage: M");
}

TEST(ClientErrorTest, Text) {
  // An empty code falls back to SDK.ClientError, and the status is 400 although no server
  // answered.
  EXPECT_EQ(NewClientError("", "boom").Error(), "[SDK.ClientError] boom");
  EXPECT_EQ(NewClientError("", "boom").ErrorCode(), "SDK.ClientError");
  EXPECT_EQ(NewClientError("", "boom").HttpStatus(), 400);
  // The third argument is the underlying cause, printed after the message. The flag given to
  // TimeoutErrorMessage chooses between the read and the connect wording, and the count appears
  // twice in the text.
  EXPECT_EQ(NewClientError("SDK.TimeoutError", TimeoutErrorMessage(2, true), "deadline").Error(),
            "[SDK.TimeoutError] The request timed out 2 times(2 for retry), perhaps we should have "
            "the threshold raised a little? Read timeout. Please set a valid ReadTimeout."
            "\ncaused by:\ndeadline");
  EXPECT_EQ(TimeoutErrorMessage(1, false),
            "The request timed out 1 times(1 for retry), perhaps we should have the threshold "
            "raised a little? Connect timeout. Please set a valid ConnectTimeout.");
}

// The wrapper's return value says whether it recognised the error as a signature mismatch, not
// whether it found a recommendation to give.
TEST(WrapperTest, SignatureMismatchRecommendation) {
  const std::string client = "GET&%2F&A%3D1";
  // The strings are pasted into the JSON unescaped, so callers must not pass quotes or
  // backslashes.
  auto make = [](const std::string& code, const std::string& server) {
    return NewServerError(400,
                          R"({"Code":")" + code +
                              R"(","Message":"Specified signature is not matched with our )"
                              R"(calculation. server string to sign is:)" +
                              server + R"("})",
                          "");
  };
  // Both sides signed the same text, so the only thing left to differ is the secret, and the
  // advice points there.
  ServerError same = make("SignatureDoesNotMatch", client);
  EXPECT_TRUE(SignatureDostNotMatchWrapper(same, client));
  EXPECT_EQ(same.Recommend(), "InvalidAccessKeySecret: Please check you AccessKeySecret");

  // Here the signed texts differ, A%3D1 against B%3D2, so the secret is not blamed.
  // IncompleteSignature is handled like SignatureDoesNotMatch.
  ServerError other = make("IncompleteSignature", "GET&%2F&B%3D2");
  EXPECT_TRUE(SignatureDostNotMatchWrapper(other, client));
  EXPECT_NE(other.Recommend().find("defect"), std::string::npos);

  // Without the server's string in the message there is nothing to compare. The error is still
  // recognised, but the recommendation stays empty.
  ServerError noMarker = NewServerError(400, R"({"Code":"SignatureDoesNotMatch"})", "");
  EXPECT_TRUE(SignatureDostNotMatchWrapper(noMarker, client));
  EXPECT_EQ(noMarker.Recommend(), "");

  // The code is checked first, so matching strings do not help an unrelated error.
  ServerError unrelated = make("Throttling.User", client);
  EXPECT_FALSE(SignatureDostNotMatchWrapper(unrelated, client));
  ServerError noClientString = make("SignatureDoesNotMatch", client);
  EXPECT_FALSE(SignatureDostNotMatchWrapper(noClientString, ""));
}

TEST(ResponseTest, UnmarshalAndTextForm) {
  responses::CommonResponse ok;
  EXPECT_EQ(ok.String(), "<no http response>");
  // An empty optional from Unmarshal means success, and 204 with no body counts as one.
  EXPECT_FALSE(responses::Unmarshal(ok, http::Response{204, {}, ""}).has_value());
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_EQ(ok.GetHttpContentString(), "");

  responses::CommonResponse bad;
  // Header names are brought to one canonical spelling, so set-cookie and Set-Cookie become one
  // entry with two values. The text form joins them as "a;b" and lists headers by name.
  auto err = responses::Unmarshal(
      bad, http::Response{404,
                          {{"x-nbx-request-id", "r-9"}, {"set-cookie", "a"}, {"Set-Cookie", "b"}},
                          R"({"Code":"NotFound"})"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->ErrorCode(), "NotFound");
  EXPECT_EQ(bad.GetHttpHeaders().at("X-Nbx-Request-Id"), std::vector<std::string>{"r-9"});
  EXPECT_EQ(bad.String(),
            "HTTP/1.1 404 Not Found\nSet-Cookie: a;b\nX-Nbx-Request-Id: r-9\n\n"
            R"({"Code":"NotFound"})"
            "\n");

  SdkError wrapped(*err, bad);
  EXPECT_TRUE(wrapped.IsServerError());
  EXPECT_EQ(wrapped.ErrorCode(), "NotFound");
  EXPECT_EQ(wrapped.HttpStatus(), 404);
  EXPECT_EQ(wrapped.Response().GetHttpStatus(), 404);
  // An error that is neither a server nor a client error has no code, keeps its text, and carries
  // an empty response.
  SdkError plain(obv::Error("regionId contains invalid characters"));
  EXPECT_EQ(plain.ErrorCode(), "");
  EXPECT_EQ(plain.Error(), "regionId contains invalid characters");
  EXPECT_EQ(plain.Response().String(), "<no http response>");
}

TEST(SdkErrorTest, KindSaysWhetherTheCallIsWorthMakingAgain) {
  const auto server = [](int status, std::string_view body) {
    return SdkError(NewServerError(status, body, ""), responses::CommonResponse());
  };
  // Kind and throttling are separate answers. A 400 is permanent unless its code starts with
  // "Throttling.", and a plain connection error is transient without a code. A 503 with a text
  // body counts as throttled, while a 500 with the code InternalError is transient only.
  const struct {
    const char* name;
    SdkError err;
    ErrorKind kind;
    bool throttled;  // refused for the request rate
  } cases[] = {
      {"throttled", server(400, R"({"Code":"Throttling.User"})"), ErrorKind::kTransient, true},
      {"other throttling code", server(400, R"({"Code":"Throttling.Api"})"), ErrorKind::kTransient,
       true},
      {"too many requests", server(429, "slow down"), ErrorKind::kTransient, true},
      {"server failure", server(503, "unavailable"), ErrorKind::kTransient, true},
      {"server failure with a code", server(500, R"({"Code":"InternalError"})"),
       ErrorKind::kTransient, false},
      {"transport failure", SdkError(obv::Error("connection refused")), ErrorKind::kTransient,
       false},
      {"timed out",
       SdkError(NewClientError(TimeoutErrorCode, TimeoutErrorMessage(3, true), "deadline")),
       ErrorKind::kTransient, false},
      {"refused", server(400, R"({"Code":"InvalidParameter"})"), ErrorKind::kPermanent, false},
      {"bad signature", server(400, R"({"Code":"SignatureDoesNotMatch"})"), ErrorKind::kPermanent,
       false},
      {"forbidden", server(403, R"({"Code":"Forbidden.NoPermission"})"), ErrorKind::kPermanent,
       false},
      {"not found", server(404, "no such thing"), ErrorKind::kPermanent, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.err.Throttled(), c.throttled) << c.name;
  }
}

}  // namespace
}  // namespace obv::sdk::errors
