/*
 * Parses and encodes query strings, builds the text to be signed for the RPC, ROA and BVS request
 * styles, and computes and compares HMAC-SHA1 signatures. A check parses the query into Params,
 * builds the style's string from it, signs that with HmacSha1Base64 and hands both signatures to
 * SameSignature. Client and server must arrive at the same bytes, so encoding, ordering and
 * newlines here are part of the protocol. The functions share no mutable state.
 */
#include "cloudsim/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "utils/tools/ascii_case.h"
#include "utils/tools/helpers.h"

namespace obv::cloudsim {

namespace {

// Takes unsigned char because isalnum is undefined for negative values, which a plain char above
// 127 can have.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The search resumes after the inserted text, so a replacement that contains from cannot loop
// forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Sub-resources that are part of the signed object-storage resource. The listing carries none.
constexpr std::array<std::string_view, 16> kBvsSubResources = {
    "acl",      "append", "cors",    "delete",  "lifecycle", "location", "logging",   "partNumber",
    "position", "policy", "referer", "tagging", "uploadId",  "uploads",  "versionId", "website"};

}  // namespace

// Form-style encoding with uppercase hex: "a b/c" becomes "a+b%2Fc". Hex case matters, since the
// result is signed as text.
std::string QueryEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes percent-encoding leniently: an incomplete or non-hex escape such as "%4" or "%zz" stays
// as it is instead of failing.
std::string QueryDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an encoded %26 or %3D stays inside its value. Pairs without a name
// are dropped and the last duplicate wins: "a=1&&b&a=2" gives a="2" and b="".
Params ParseQuery(std::string_view query) {
  Params out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = QueryDecode(pair.substr(0, eq), true);
    if (name.empty()) continue;
    out[std::move(name)] =
        eq == std::string_view::npos ? std::string() : QueryDecode(pair.substr(eq + 1), true);
  }
  return out;
}

// Gives the first match, or an empty view when there is none. The view points into headers and
// must not outlive them.
std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (tools::EqualsIgnoreCase(k, name)) return v;
  return {};
}

std::string RpcCanonicalQuery(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // The signature cannot cover itself, so it is left out.
    if (k == "Signature") continue;
    if (!out.empty()) out += '&';
    out += QueryEncode(k);
    out += '=';
    out += QueryEncode(v);
  }
  // A literal plus is already %2B at this point, so each remaining plus stands for a space.
  ReplaceAll(out, "+", "%20");
  ReplaceAll(out, "*", "%2A");
  ReplaceAll(out, "%7E", "~");
  return out;
}

// The canonical query is encoded a second time as a whole. GET with A="b c" gives
// "GET&%2F&A%3Db%2520c".
std::string RpcStringToSign(std::string_view method, const Params& params) {
  std::string out(method);
  out += "&%2F&";
  out += QueryEncode(RpcCanonicalQuery(params));
  return out;
}

namespace {

// "name:value\n" for each header, in name order.
template <typename Map>
void AppendHeaders(std::string& out, const Map& headers) {
  for (const auto& [k, v] : headers) {
    out += k;
    out += ':';
    out += v;
    out += '\n';
  }
}

// "?name=value&..." for each parameter keep(name) accepts, in name order; an empty value gives
// the bare name.
template <typename Keep>
void AppendQuery(std::string& out, const Params& query, Keep keep) {
  char sep = '?';
  for (const auto& [k, v] : query) {
    if (!keep(k)) continue;
    out += sep;
    sep = '&';
    out += k;
    if (!v.empty()) {
      out += '=';
      out += v;
    }
  }
}

}  // namespace

std::string RoaStringToSign(std::string_view method, std::string_view path, const Params& query,
                            const HeaderList& headers) {
  std::string out(method);
  out += '\n';
  for (std::string_view h : {"Accept", "Content-MD5", "Content-Type", "Date"}) {
    const auto v = FindHeader(headers, h);
    if (v.empty()) continue;
    out += v;
    out += '\n';
  }
  // The map puts the headers in name order, whatever order they arrived in; a repeated name keeps
  // its first value.
  std::map<std::string_view, std::string_view> nbx;
  for (const auto& [k, v] : headers)
    if (std::string_view(k).starts_with("x-nbx-")) nbx.emplace(k, v);
  AppendHeaders(out, nbx);
  out += path;
  AppendQuery(out, query, [](const std::string&) { return true; });
  return out;
}

// A missing standard header still leaves its newline, so a GET of "/" without headers gives
// "GET\n\n\n\n/".
std::string BvsStringToSign(std::string_view method, std::string_view path, const Params& query,
                            const HeaderList& headers) {
  std::string out(method);
  out += '\n';
  out += FindHeader(headers, "Content-MD5");
  out += '\n';
  out += FindHeader(headers, "Content-Type");
  out += '\n';
  out += FindHeader(headers, "Date");
  out += '\n';
  std::map<std::string, std::string_view> bvs;
  for (const auto& [k, v] : headers) {
    std::string lower = tools::Lower(k);
    if (lower.starts_with("x-bvs-")) bvs.emplace(std::move(lower), v);  // first value wins
  }
  AppendHeaders(out, bvs);
  out += path;
  // Other parameters, such as marker and max-keys, stay outside the signed text.
  AppendQuery(out, query, [](const std::string& k) {
    return std::find(kBvsSubResources.begin(), kBvsSubResources.end(), k) != kBvsSubResources.end();
  });
  return out;
}

// Encodes the raw 20 digest bytes, not their hex form, which gives 28 characters.
std::string HmacSha1Base64(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len);
  return tools::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a signature matched. The size test comes first because it reads the same length from both.
bool SameSignature(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace obv::cloudsim
