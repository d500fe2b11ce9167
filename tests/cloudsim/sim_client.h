// A small client for the simulator's tests: signs requests the way a cloud client does (RPC,
// ROA and object storage version 1), written apart from the simulator's own verification so
// that one misreading cannot hide in both. Header-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloudsim/operation.h"
#include "cloudsim/simulator.h"

namespace obv::cloudsim::testing {

// With a token set, the signers add it to the request before signing, so that it is covered by the
// signature.
struct Cred {
  std::string access_key;
  std::string secret;
  std::string token;  // empty: none
};

inline std::string B64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, which the
  // resize cuts off again. For a 20-byte digest the buffer is 4 * 7 + 1 = 29 bytes and the result
  // 28 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

inline std::string Hmac(const std::string& key, const std::string& text) {
  // Larger than the 20 bytes of SHA-1; HMAC stores the real length in n.
  unsigned char md[64];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &n);
  return B64(md, n);
}

// Keeps A-Z a-z 0-9 - _ . ~, a space becomes "+", the rest %XX.
inline std::string Enc(const std::string& s) {
  std::string out;
  // Taken as unsigned so that a byte above 0x7F prints as two hex digits and not as a
  // sign-extended int, which would not fit in buf.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The map iterates in key order, which gives the sorted parameters that the RPC signature is built
// on. For example, b="x y" and a="1" give "a=1&b=x+y".
inline std::string FormEncode(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : "&") + Enc(k) + "=" + Enc(v);
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would find a match at each step and never
// end.
inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Uses UTC, as the literal "Z" promises, and whole seconds only.
inline std::string Iso8601(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

inline std::string Rfc1123(std::chrono::system_clock::time_point t) {
  // Fixed English names, because those from strftime would follow the process's locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The string to sign is kept beside the request so that a test can compare it with the one the
// simulator builds.
struct Signed {
  SimRequest request;
  std::string string_to_sign;
};

// An RPC call: `params` are the caller's query parameters (e.g. Namespace, Metric).
inline Signed SignRpc(const Cred& cred, const std::string& host, const std::string& action,
                      std::map<std::string, std::string> params,
                      std::chrono::system_clock::time_point now,
                      const std::string& nonce = "nonce-1",
                      const std::string& version = "2019-01-01",
                      const std::string& method = "POST") {
  // These assignments overwrite parameters of the same name from the caller; RegionId below is
  // only filled in when missing.
  params["Version"] = version;
  params["Action"] = action;
  params["Format"] = "JSON";
  params["Timestamp"] = Iso8601(now);
  params["SignatureMethod"] = "HMAC-SHA1";
  params["SignatureType"] = "";
  params["SignatureVersion"] = "1.0";
  params["SignatureNonce"] = nonce;
  params["AccessKeyId"] = cred.access_key;
  if (!params.count("RegionId")) params["RegionId"] = "rg-central-1";
  if (!cred.token.empty()) params["SecurityToken"] = cred.token;
  // A signature passed in by the caller must not become part of the text being signed.
  params.erase("Signature");
  std::string canonical = FormEncode(params);
  // Turns form encoding into the percent encoding used for signing. A literal plus is already
  // "%2B" at this point, so each "+" left stands for a space.
  canonical = Replace(Replace(Replace(canonical, "+", "%20"), "*", "%2A"), "%7E", "~");
  Signed s;
  // "%2F" is the encoded path "/". Encoding the canonical query again turns "a%20b" into
  // "a%2520b".
  s.string_to_sign = method + "&%2F&" + Enc(canonical);
  // RPC signing appends "&" to the secret to form the key. The signature is added only now, after
  // the string to sign is complete, and FormEncode then escapes the "+", "/" and "=" that base64
  // may contain.
  params["Signature"] = Hmac(cred.secret + "&", s.string_to_sign);
  s.request.method = method;
  s.request.host = host;
  s.request.target = "/?" + FormEncode(params);
  s.request.headers = {{"x-sdk-client", "cpp/1.0.0"},
                       {"x-sdk-invoke-type", "common"},
                       {"Accept-Encoding", "identity"},
                       {"x-nbx-version", version},
                       {"x-nbx-action", action},
                       {"x-sdk-core-version", "0.0.1"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"User-Agent", "sim-test"}};
  return s;
}

// A ROA call with an empty body.
inline Signed SignRoa(const Cred& cred, const std::string& host, const std::string& method,
                      const std::string& path, const std::map<std::string, std::string>& query,
                      std::chrono::system_clock::time_point now, const std::string& action = "",
                      const std::string& version = "2019-01-01") {
  // Being sorted, the map yields the x-nbx- lines below in name order. Headers that are to be
  // signed must be set before that loop.
  std::map<std::string, std::string> h;
  h["x-sdk-client"] = "cpp/1.0.0";
  h["x-sdk-invoke-type"] = "common";
  h["Accept-Encoding"] = "identity";
  h["Content-Type"] = "application/json;charset=utf-8";
  h["x-nbx-version"] = version;
  if (!action.empty()) h["x-nbx-action"] = action;
  if (!cred.token.empty()) h["x-nbx-security-token"] = cred.token;
  h["Date"] = Rfc1123(now);
  h["x-nbx-signature-method"] = "HMAC-SHA1";
  h["x-nbx-signature-version"] = "1.0";
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_len = 0;
  // Digest of the empty body, which is "1B2M2Y8AsgTpgAmY7PhCfg==" in base64.
  EVP_Digest("", 0, md5, &md5_len, EVP_md5(), nullptr);
  h["Content-MD5"] = B64(md5, md5_len);
  h["Accept"] = "application/json";
  Signed s;
  std::string& sts = s.string_to_sign;
  sts = method + "\n";
  for (const char* name : {"Accept", "Content-MD5", "Content-Type", "Date"})
    if (!h[name].empty()) sts += h[name] + "\n";
  for (const auto& [k, v] : h)
    if (k.rfind("x-nbx-", 0) == 0) sts += k + ":" + v + "\n";
  // The signed resource holds the raw names and values, whereas the target sends them encoded. An
  // empty value is signed as "e" but sent as "e=", which decodes to the same parameter.
  std::string resource = path;
  if (!query.empty()) {
    resource += "?";
    bool first = true;
    for (const auto& [k, v] : query) {
      resource += (first ? "" : "&") + k + (v.empty() ? "" : "=" + v);
      first = false;
    }
  }
  sts += resource;
  // Unlike RPC, the key is the secret alone. Authorization is set last because it holds the
  // signature.
  h["Authorization"] = "nbx " + cred.access_key + ":" + Hmac(cred.secret, sts);
  s.request.method = method;
  s.request.host = host;
  s.request.target = path + (query.empty() ? "" : "?" + FormEncode(query));
  for (const auto& [k, v] : h) s.request.headers.emplace_back(k, v);
  return s;
}

// An object-storage request (signature version 1), e.g. the service-level listing "GET /".
inline Signed SignBvs(const Cred& cred, const std::string& host, const std::string& method,
                      const std::string& path, const std::map<std::string, std::string>& query,
                      std::chrono::system_clock::time_point now) {
  Signed s;
  const std::string date = Rfc1123(now);
  // The two empty lines stand for Content-MD5 and Content-Type, which this request does not send.
  s.string_to_sign = method + "\n\n\n" + date + "\n";
  if (!cred.token.empty()) s.string_to_sign += "x-bvs-security-token:" + cred.token + "\n";
  // Only the path is signed, so `query` may hold plain parameters such as max-keys but not a
  // signed sub-resource such as "acl".
  s.string_to_sign += path;
  s.request.method = method;
  s.request.host = host;
  std::string q;
  // Writes a space as "%20" instead of "+", and leaves out "=" for an empty value.
  for (const auto& [k, v] : query)
    q += (q.empty() ? "" : "&") + Enc(k) + (v.empty() ? "" : "=" + Replace(Enc(v), "+", "%20"));
  s.request.target = path + (q.empty() ? "" : "?" + q);
  s.request.headers = {{"Date", date}, {"Host", host}, {"User-Agent", "sim-test"}};
  if (!cred.token.empty()) s.request.headers.emplace_back("X-Bvs-Security-Token", cred.token);
  s.request.headers.emplace_back(
      "Authorization", "BVS " + cred.access_key + ":" + Hmac(cred.secret, s.string_to_sign));
  return s;
}

// Throws if the body is not valid JSON, which ends the calling test with a failure.
inline nlohmann::json Body(const SimResponse& r) { return nlohmann::json::parse(r.body); }

}  // namespace obv::cloudsim::testing
