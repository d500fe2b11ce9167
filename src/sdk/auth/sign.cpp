/*
 * Completes a request in place and signs it, along one of two paths chosen by its style. Both
 * paths run in the same order: fill in the common parameters or headers, build the string to sign
 * from the finished request, then add the signature. Whatever is signed must therefore be set
 * before the string is built. The signer supplies the key id, any extra parameters and the
 * signature itself, so the code here does not depend on the kind of credential.
 */
#include "sdk/auth/sign.h"

#include "sdk/config/config.h"
#include "sdk/requests/encoding.h"

namespace obv::sdk::auth {

namespace {

// Continues after the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty, since an empty one matches at every
// position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// The region is used by the RPC style only; a style other than the two is a client error and
// leaves the request unsigned.
errors::SdkStatus Sign(requests::NbxRequest& request, const signers::Signer& signer,
                       const std::string& regionId, Clock::time_point now) {
  const std::string style = request.GetStyle();
  if (style == "ROA") return signRoaRequest(request, signer, now);
  if (style == "RPC") return signRpcRequest(request, signer, regionId, now);
  return errors::SdkError(
      errors::NewClientError(errors::UnknownRequestTypeErrorCode,
                             errors::UnknownRequestTypeErrorMessage(request.TypeName())));
}

// On an error from the nonce or the key id, the parameters set up to that point stay in the query;
// the caller then stops before signing.
errors::SdkStatus completeRpcSignParams(requests::NbxRequest& request,
                                        const signers::Signer& signer, const std::string& regionId,
                                        Clock::time_point now) {
  auto& b = request.base();
  auto& q = b.QueryParams;
  q["Version"] = b.version;
  q["Action"] = b.actionName;
  q["Format"] = b.AcceptFormat;
  q["Timestamp"] = requests::GetTimeInFormatISO8601(now);
  q["SignatureMethod"] = signer.GetName();
  q["SignatureType"] = signer.GetType();
  q["SignatureVersion"] = signer.GetVersion();
  // A new nonce for each signing makes a resent request differ from the earlier one even within
  // the same timestamp.
  auto nonce = requests::GetUUID();
  if (!nonce) return errors::SdkError(nonce.error());
  q["SignatureNonce"] = *nonce;
  auto accessKeyId = signer.GetAccessKeyId();
  if (!accessKeyId) return accessKeyId.error();
  q["AccessKeyId"] = *accessKeyId;
  // A "RegionId" set by the caller stays, even an empty one.
  if (!q.contains("RegionId")) q["RegionId"] = regionId;
  // Comes last, so an extra parameter wins over one of the same name set above. A security-token
  // signer adds "SecurityToken" here, which makes the token part of the signed query.
  for (const auto& [k, v] : signer.GetExtraParam()) q[k] = v;
  b.Headers["Content-Type"] = "application/x-www-form-urlencoded";
  b.Content = requests::GetUrlFormedMap(b.FormParams);
  return std::nullopt;
}

// Works on a copy of the query, so form parameters are signed without being added to the URL.
// Where both hold the same name, the form value is the one signed.
std::string buildRpcStringToSign(requests::NbxRequest& request) {
  const auto& b = request.base();
  requests::StringMap signParams = b.QueryParams;
  for (const auto& [k, v] : b.FormParams) signParams[k] = v;
  std::string canonical = requests::GetUrlFormedMap(signParams);
  // Turns form encoding into the percent-encoding the signature uses: a space written as "+"
  // becomes "%20", "*" becomes "%2A", and "%7E" goes back to "~".
  ReplaceAll(canonical, "+", "%20");
  ReplaceAll(canonical, "*", "%2A");
  ReplaceAll(canonical, "%7E", "~");
  // "%2F" is the encoded path "/". The second encoding turns "a=1&b=2" into "a%3D1%26b%3D2", which
  // leaves the two plain "&" as the only separators.
  return b.Method + "&%2F&" + requests::QueryEscape(canonical);
}

errors::SdkStatus signRpcRequest(requests::NbxRequest& request, const signers::Signer& signer,
                                 const std::string& regionId, Clock::time_point now) {
  if (auto err = completeRpcSignParams(request, signer, regionId, now)) return err;
  auto& b = request.base();
  // A resent request still carries the previous signature.
  b.QueryParams.erase("Signature");
  const std::string stringToSign = buildRpcStringToSign(request);
  b.stringToSign = stringToSign;
  // The "&" is appended to the secret to form the HMAC key; the ROA style uses the bare secret.
  b.QueryParams["Signature"] = signer.Sign(stringToSign, "&");
  return std::nullopt;
}

// Must run before the string to sign is built, which reads the headers set here.
void completeROASignParams(requests::NbxRequest& request, const signers::Signer& signer,
                           Clock::time_point now) {
  auto& b = request.base();
  auto& h = b.Headers;
  // Tokens travel as "x-nbx-" headers and so enter the signed header lines; other extra parameters
  // go to the query.
  for (const auto& [k, v] : signer.GetExtraParam()) {
    if (k == "SecurityToken") {
      h["x-nbx-security-token"] = v;
    } else if (k == "BearerToken") {
      h["x-nbx-bearer-token"] = v;
    } else {
      b.QueryParams[k] = v;
    }
  }
  h["Date"] = requests::GetTimeInFormatRFC2616(now);
  h["x-nbx-signature-method"] = signer.GetName();
  h["x-nbx-signature-version"] = signer.GetVersion();
  // Form parameters replace the body; without them the caller's Content is kept. An empty
  // Content-Type counts as missing here.
  if (!b.FormParams.empty()) {
    b.Content = requests::GetUrlFormedMap(b.FormParams);
    if (auto it = h.find("Content-Type"); it == h.end() || it->second.empty()) {
      h["Content-Type"] = "application/x-www-form-urlencoded";
    }
  }
  // Taken only now because the form parameters above may have replaced the body.
  h["Content-MD5"] = requests::GetMD5Base64(b.Content);
  if (!h.contains("Content-Type")) h["Content-Type"] = "application/octet-stream";
  if (b.AcceptFormat == "XML") {
    h["Accept"] = "application/xml";
  } else if (b.AcceptFormat == "JSON") {
    h["Accept"] = "application/json";
  } else {
    h["Accept"] = "application/octet-stream";
  }
}

std::string buildRoaStringToSign(requests::NbxRequest& request) {
  const auto& b = request.base();
  std::string out = b.Method + "\n";
  // These names are fixed in this order and contribute only their values; an absent or empty
  // header adds no line.
  for (const char* name : {"Accept", "Content-MD5", "Content-Type", "Date"}) {
    if (auto it = b.Headers.find(name); it != b.Headers.end() && !it->second.empty()) {
      out += it->second + "\n";
    }
  }
  // Here the name is signed too. The match is on the lower-case prefix, as the headers above are
  // written.
  for (const auto& [name, value] : b.Headers) {
    if (name.starts_with("x-nbx-")) out += name + ":" + value + "\n";
  }
  out += request.BuildQueries();
  return out;
}

errors::SdkStatus signRoaRequest(requests::NbxRequest& request, const signers::Signer& signer,
                                 Clock::time_point now) {
  completeROASignParams(request, signer, now);
  const std::string stringToSign = buildRoaStringToSign(request);
  request.base().stringToSign = stringToSign;
  // The string contains the security token's header line when there is one, hence the masking
  // before it is logged.
  config::Debugf("stringToSign: {}", requests::MaskStringToSign(stringToSign));
  auto accessKeyId = signer.GetAccessKeyId();
  if (!accessKeyId) return accessKeyId.error();
  // "Authorization" is not among the signed headers, so one left from an earlier signing does not
  // affect the new signature and is simply overwritten.
  request.base().Headers["Authorization"] =
      "nbx " + *accessKeyId + ":" + signer.Sign(stringToSign, "");
  return std::nullopt;
}

}  // namespace obv::sdk::auth
