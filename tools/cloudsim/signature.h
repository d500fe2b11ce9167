// What the server rebuilds to check a signature: query decoding, the canonical strings to sign
// of the API's two request styles (RPC and ROA) and of the object-storage signature (version 1),
// and the HMAC-SHA1 signature. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obv::cloudsim {

// Parameters sorted by name in byte order; a repeated name keeps its last value.
using Params = std::map<std::string, std::string>;
// Header lines as received: names with their letter case, in arrival order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Query encoding: A-Z a-z 0-9 - _ . ~ kept, a space as "+", any other byte as %XX (upper case).
std::string QueryEncode(std::string_view text);
// Decodes %XX (and "+" as a space when asked). A "%" not followed by two hex digits stays.
std::string QueryDecode(std::string_view text, bool plus_as_space);
// "a=1&b=x+y&c" into {a:1, b:"x y", c:""}.
Params ParseQuery(std::string_view query);

// First header of that name, compared without regard to letter case; empty when absent.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

// RPC: the canonical query of every parameter but "Signature", and
// method "&%2F&" QueryEncode(canonical query).
std::string RpcCanonicalQuery(const Params& params);
std::string RpcStringToSign(std::string_view method, const Params& params);

// ROA: method, the non-empty values of Accept, Content-MD5, Content-Type and Date, the
// "x-nbx-" headers (exact prefix, sorted) as name:value, then the resource: the path and, when
// there are query parameters, "?" and name=value (raw value; the bare name when empty) joined by
// "&".
std::string RoaStringToSign(std::string_view method, std::string_view path, const Params& query,
                            const HeaderList& headers);

// Object storage, version 1: method, Content-MD5, Content-Type, Date, the "x-bvs-" headers (names
// lower-cased, sorted, first value) as name:value, then the resource: the path and the signed
// sub-resources of the query.
std::string BvsStringToSign(std::string_view method, std::string_view path, const Params& query,
                            const HeaderList& headers);

// Base64 (standard, padded) of HMAC-SHA1 over text keyed with key.
std::string HmacSha1Base64(std::string_view key, std::string_view text);
// Comparison whose time does not depend on where the texts differ.
bool SameSignature(std::string_view a, std::string_view b);

}  // namespace obv::cloudsim
