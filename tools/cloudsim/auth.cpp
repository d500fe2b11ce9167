/*
 * Decides whether a request comes from a key pair the world knows, and returns either that key
 * with its account or a Refusal ready to be sent. The three verifiers run the same sequence and
 * stop at the first failure: signing fields, key lookup, request time, signature, security token.
 * They differ in where the fields come from, how the HMAC key is formed and which codes a failure
 * carries. The token comes last, so a token refusal goes only to a caller whose signature already
 * matched.
 */
#include "cloudsim/auth.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace obv::cloudsim {

namespace {

Refusal AuthRefusal(int status, std::string code, std::string message) {
  return Refusal{Refusal::Kind::Auth, status, std::move(code), std::move(message), {}};
}

Refusal Missing(std::string_view name) {
  return AuthRefusal(400, "MissingParameter",
                     fmt::format("The input parameter \"{}\" that is mandatory for processing "
                                 "this request is not supplied.",
                                 name));
}

// The window is open in both directions and includes its ends: with a skew of 15 minutes and now
// at 12:00:00, times from 11:45:00 to 12:15:00 pass, and 12:15:01 is refused like 11:44:59.
bool Stale(TimePoint t, TimePoint now) {
  return t > now + kMaxClockSkew || t < now - kMaxClockSkew;
}

// Token rules shared by every style. `bvs` selects object storage's codes.
std::optional<Refusal> CheckToken(const KeyPair& key, std::string_view presented, TimePoint now,
                                  bool bvs) {
  const int status = bvs ? 403 : 400;
  // A key without a token is a permanent one, and a token sent along with it is refused rather
  // than ignored.
  if (key.security_token.empty()) {
    if (presented.empty()) return std::nullopt;
    return AuthRefusal(status,
                       bvs ? "InvalidSecurityToken" : "InvalidSecurityToken.MismatchWithAccessKey",
                       "Specified SecurityToken mismatch with the AccessKey.");
  }
  if (presented.empty())
    return AuthRefusal(status, bvs ? "InvalidSecurityToken" : "MissingSecurityToken",
                       "SecurityToken is mandatory for this AccessKey.");
  // Compared before the expiry, so a wrong token for an expired key is reported as a mismatch, not
  // as expired.
  if (presented != key.security_token)
    return AuthRefusal(status,
                       bvs ? "InvalidSecurityToken" : "InvalidSecurityToken.MismatchWithAccessKey",
                       "Specified SecurityToken mismatch with the AccessKey.");
  // Reached only for keys that have a token. The expiry instant itself already counts as expired;
  // a key without an expiry stays valid.
  if (key.expires && now >= *key.expires)
    return AuthRefusal(status, bvs ? "SecurityTokenExpired" : "InvalidSecurityToken.Expired",
                       "Specified SecurityToken is expired.");
  return std::nullopt;
}

Refusal SignatureRefusal(int status, std::string_view lead, std::string string_to_sign) {
  Refusal r{Refusal::Kind::Signature, status, "SignatureDoesNotMatch", {}, {}};
  r.message = fmt::format("{} {}{}", lead, kServerStringToSign, string_to_sign);
  // Moved only after the message has been formatted from it; the other way round the message would
  // end right after the marker.
  r.string_to_sign = std::move(string_to_sign);
  return r;
}

// "<scheme> AK:SIGNATURE" into its two parts.
bool SplitAuthorization(std::string_view header, std::string_view scheme, std::string_view& ak,
                        std::string_view& sig) {
  // The size test comes before the index, so a header that is just the scheme is refused without
  // reading past its end. The required space keeps a longer word that merely starts with the
  // scheme from matching.
  if (!header.starts_with(scheme) || header.size() <= scheme.size() || header[scheme.size()] != ' ')
    return false;
  header.remove_prefix(scheme.size() + 1);
  // Base64 has no colon, so the last one is the separator whatever the key id contains. For "nbx
  // AK:SIG" the prefix of 3 + 1 characters is gone, the colon is at 2, and the parts are "AK" and
  // "SIG". An empty part on either side fails.
  const size_t colon = header.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == header.size()) return false;
  ak = header.substr(0, colon);
  sig = header.substr(colon + 1);
  return true;
}

}  // namespace

std::optional<TimePoint> ParseRfc1123(std::string_view text) {
  // "Mon, 06 May 2024 07:08:09 GMT"
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is checked first, which makes all fixed positions below valid to read. The
  // weekday's letters take no part in the result.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  // Reads digits only, so signs and spaces give -1. That value lies below every lower bound tested
  // further down, and one range check covers both bad digits and bad numbers.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int mon = -1;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (text.substr(8, 3) == kMonths[i]) mon = static_cast<int>(i);
  const int day = num(5, 2), year = num(12, 4), h = num(17, 2), m = num(20, 2), s = num(23, 2);
  // Second 60 is let through for leap seconds; timegm carries it over, so 07:08:60 becomes
  // 07:09:00.
  if (mon < 0 || day < 1 || day > 31 || year < 0 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 ||
      s > 60)
    return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: May 2024 is stored as 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, matching the "GMT" in the text; mktime would shift the result
  // by the machine's time zone.
  return TimeFromUnix(timegm(&tm));
}

std::expected<Caller, Refusal> VerifyRpc(const World& world, std::string_view method,
                                         const Params& params, TimePoint now) {
  // An empty value counts as missing, and the first gap in this order is the one reported. The
  // at() calls below rely on this loop, as they throw on an absent name.
  for (const char* name : {"AccessKeyId", "Signature", "SignatureMethod", "SignatureVersion",
                           "SignatureNonce", "Timestamp"}) {
    auto it = params.find(name);
    if (it == params.end() || it->second.empty()) return std::unexpected(Missing(name));
  }
  if (params.at("SignatureMethod") != "HMAC-SHA1" || params.at("SignatureVersion") != "1.0")
    return std::unexpected(AuthRefusal(
        400, "IncompleteSignature",
        "The request signature does not conform to standards: SignatureMethod must be HMAC-SHA1 "
        "and SignatureVersion 1.0."));
  const auto ref = world.FindKey(params.at("AccessKeyId"));
  if (!ref.key)
    return std::unexpected(
        AuthRefusal(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found."));
  const auto ts = ParseIso8601(params.at("Timestamp"));
  if (!ts)
    return std::unexpected(
        AuthRefusal(400, "InvalidTimeStamp.Format",
                    "Specified time stamp or date value is not well formatted."));
  if (Stale(*ts, now))
    return std::unexpected(AuthRefusal(400, "InvalidTimeStamp.Expired",
                                       "Specified time stamp or date value is expired."));
  // params still contains "Signature" here, while a client signs before adding it, so the two
  // strings agree only if RpcStringToSign leaves that field out.
  auto sts = RpcStringToSign(method, params);
  // RPC signs with the secret followed by "&"; the two header styles use the bare secret.
  const auto expected = HmacSha1Base64(ref.key->access_secret + "&", sts);
  if (!SameSignature(expected, params.at("Signature")))
    return std::unexpected(SignatureRefusal(
        400, "Specified signature is not matched with our calculation.", std::move(sts)));
  auto token = params.find("SecurityToken");
  // The conditional makes a temporary std::string, which lives until CheckToken has returned; the
  // refusal owns its texts and does not refer to it.
  if (auto r = CheckToken(*ref.key, token == params.end() ? "" : token->second, now, false))
    return std::unexpected(*r);
  // Bare pointers obtained from world, so the caller must not outlive it.
  return Caller{ref.account, ref.key};
}

std::expected<Caller, Refusal> VerifyRoa(const World& world, std::string_view method,
                                         std::string_view path, const Params& query,
                                         const HeaderList& headers, TimePoint now) {
  std::string_view ak, sig;
  if (FindHeader(headers, "Authorization").empty())
    return std::unexpected(Missing("Authorization"));
  if (!SplitAuthorization(FindHeader(headers, "Authorization"), "nbx", ak, sig) ||
      FindHeader(headers, "x-nbx-signature-method") != "HMAC-SHA1" ||
      FindHeader(headers, "x-nbx-signature-version") != "1.0")
    return std::unexpected(
        AuthRefusal(400, "IncompleteSignature",
                    "The request signature does not conform to standards: Authorization must read "
                    "\"nbx AccessKeyId:Signature\", signed with HMAC-SHA1 version 1.0."));
  const auto ref = world.FindKey(ak);
  if (!ref.key)
    return std::unexpected(
        AuthRefusal(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found."));
  const auto date_text = FindHeader(headers, "Date");
  // Looked for only after the key, unlike in VerifyRpc: an unknown key without a date gets the
  // 404, not this refusal.
  if (date_text.empty()) return std::unexpected(Missing("Date"));
  const auto date = ParseRfc1123(date_text);
  if (!date)
    return std::unexpected(
        AuthRefusal(400, "InvalidTimeStamp.Format",
                    "Specified time stamp or date value is not well formatted."));
  if (Stale(*date, now))
    return std::unexpected(AuthRefusal(400, "InvalidTimeStamp.Expired",
                                       "Specified time stamp or date value is expired."));
  auto sts = RoaStringToSign(method, path, query, headers);
  if (!SameSignature(HmacSha1Base64(ref.key->access_secret, sts), sig))
    return std::unexpected(SignatureRefusal(
        400, "Specified signature is not matched with our calculation.", std::move(sts)));
  if (auto r = CheckToken(*ref.key, FindHeader(headers, "x-nbx-security-token"), now, false))
    return std::unexpected(*r);
  return Caller{ref.account, ref.key};
}

std::expected<Caller, Refusal> VerifyBvs(const World& world, std::string_view method,
                                         std::string_view path, const Params& query,
                                         const HeaderList& headers, TimePoint now) {
  std::string_view ak, sig;
  // An absent header reads as empty and fails the split, so it needs no refusal of its own as in
  // VerifyRoa.
  if (!SplitAuthorization(FindHeader(headers, "Authorization"), "BVS", ak, sig))
    return std::unexpected(
        AuthRefusal(403, "AccessDenied", "The request carries no valid \"BVS\" authorization."));
  const auto ref = world.FindKey(ak);
  if (!ref.key)
    return std::unexpected(
        AuthRefusal(403, "InvalidAccessKeyId",
                    "The access key id you provided does not exist in our records."));
  // An absent date is empty text, which fails the length check in ParseRfc1123 and ends in the
  // same refusal as a malformed one.
  const auto date = ParseRfc1123(FindHeader(headers, "Date"));
  if (!date)
    return std::unexpected(
        AuthRefusal(403, "AccessDenied", "The request carries no valid \"Date\" header."));
  if (Stale(*date, now))
    return std::unexpected(
        AuthRefusal(403, "RequestTimeTooSkewed",
                    "The difference between the request time and the current time is too large."));
  auto sts = BvsStringToSign(method, path, query, headers);
  if (!SameSignature(HmacSha1Base64(ref.key->access_secret, sts), sig))
    return std::unexpected(SignatureRefusal(403,
                                            "The request signature we calculated does not match "
                                            "the signature you provided.",
                                            std::move(sts)));
  // The last argument selects the 403 status and object storage's codes, where a missing and a
  // wrong token share one code.
  if (auto r = CheckToken(*ref.key, FindHeader(headers, "X-Bvs-Security-Token"), now, true))
    return std::unexpected(*r);
  return Caller{ref.account, ref.key};
}

}  // namespace obv::cloudsim
