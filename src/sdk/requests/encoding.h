// Encodings and values shared by request building and signing: query encoding, form encoding
// of a map, the ISO 8601 and RFC 1123 timestamps, the nonce, the Base64 MD5 of a body, and the
// masking of secrets in query texts. All stateless and safe from any task.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "utils/tools/error.h"

namespace obv::sdk::requests {

// Keeps A-Z a-z 0-9 - _ . ~, writes a space as "+", every other byte as %XX (upper case).
std::string QueryEscape(std::string_view text);
// Keys sorted by byte order, "key=value" pairs (both query-encoded) joined by "&".
std::string GetUrlFormedMap(const std::map<std::string, std::string>& source);

// 2024-05-06T07:08:09Z (UTC).
std::string GetTimeInFormatISO8601(std::chrono::system_clock::time_point now);
// Mon, 06 May 2024 07:08:09 GMT.
std::string GetTimeInFormatRFC2616(std::chrono::system_clock::time_point now);

// A fresh nonce: 32 lower-case hex digits from the system's cryptographic random source.
Result<std::string> GetUUID();

// Base64 of the MD5 digest of the bytes.
std::string GetMD5Base64(std::string_view bytes);

// Replaces the values of the parameters "Signature" and "SecurityToken" in a query text
// ("a=1&Signature=x", optionally starting with "/?", "?" or a path) by the mask.
std::string MaskQuerySecrets(std::string_view query);

// Masks the security token in a string to sign: the rest of an "x-nbx-security-token:" line
// (ROA), and the value after "SecurityToken%3D" or "SecurityToken=" (RPC).
std::string MaskStringToSign(std::string_view text);

}  // namespace obv::sdk::requests
