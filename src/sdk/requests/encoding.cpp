/*
 * Builds the text pieces that requests and their signatures are made of, and hides secrets in such
 * text before it is shown. Escaping feeds the form encoding, whose sorted map gives the same
 * output for the same parameters every time. Timestamps are derived in UTC from a time the caller
 * passes in, while the nonce draws fresh random bytes on each call and can fail. The two masking
 * functions work on copies and leave their input as it was.
 */
#include "sdk/requests/encoding.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>

#include "sdk/config/config.h"
#include "utils/tools/helpers.h"

namespace obv::sdk::requests {

namespace {

// gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
// Fractions of a second are lost in the conversion to time_t.
std::tm Utc(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Explicit ranges keep the result independent of the locale, unlike isalnum.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Without the unsigned cast a byte above 0x7F could be negative, and c >> 4 would index before
    // the table. With it, "/" (0x2F) gives digits 2 and 15, so "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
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

std::string GetUrlFormedMap(const std::map<std::string, std::string>& source) {
  std::string out;
  for (const auto& [k, v] : source) {
    // Testing out is enough to place separators, because each pair adds at least "=". {"a":"1
    // 2","b":""} becomes "a=1+2&b=".
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string GetTimeInFormatISO8601(std::chrono::system_clock::time_point now) {
  const std::tm tm = Utc(now);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024-05.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GetTimeInFormatRFC2616(std::chrono::system_clock::time_point now) {
  // Fixed English names, since HTTP dates must not follow the locale as strftime would.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = Utc(now);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

Result<std::string> GetUUID() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string seed(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 16) != 1) {
    return Fail("GetUUID read random bytes fail");
  }
  // 16 letters drawn uniformly: bytes of 208 and above (4 x 52) are rejected.
  std::string letters;
  while (letters.size() < 16) {
    std::array<unsigned char, 32> pool{};
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      return Fail("GetUUID read random bytes fail");
    }
    for (const unsigned char b : pool) {
      // Taking all 256 byte values modulo 52 would favour the first 48 letters; below 208 each
      // letter has exactly four source bytes. Rejected bytes may leave the string short, hence the
      // outer loop.
      if (b < 208 && letters.size() < 16) letters += kLetters[b % 52];
    }
  }
  const std::string data = seed + letters;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &md_len, EVP_md5(), nullptr) != 1) {
    return Fail("GetUUID digest fail");
  }
  // Fixes the high bits of two bytes, as a UUID does for version and variant: digit 13 of the
  // output is always 2 and digit 17 is 8, 9, a or b. For example, 0x7C in md[6] becomes 0x2C, and
  // 0xC5 in md[8] becomes 0x85.
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x20);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string GetMD5Base64(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &md_len, EVP_md5(), nullptr);
  // Encodes the raw digest bytes, 16 for MD5, and not their hex text.
  return tools::Base64Encode(std::string_view(reinterpret_cast<const char*>(md.data()), md_len));
}

std::string MaskQuerySecrets(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t start = 0;
  // The parameters begin after the first "?", or at the start when there is none.
  if (const size_t q = query.find('?'); q != std::string_view::npos) {
    out.append(query.substr(0, q + 1));
    start = q + 1;
  }
  // The bound includes the end so that a trailing "&" yields one last empty pair: "a=1&" comes out
  // unchanged.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // When there is no "=", eq is npos and the name is the whole pair, which is then copied as it
    // stands.
    const std::string_view name = pair.substr(0, eq);
    if (eq != std::string_view::npos && (name == "Signature" || name == "SecurityToken")) {
      out.append(name);
      out += '=';
      out.append(config::kSecretMask);
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

std::string MaskStringToSign(std::string_view text) {
  std::string out(text);
  struct Marker {
    std::string_view name;
    std::string_view end;  // the value runs to this text or to the end
  };
  // In an RPC string to sign the query is itself escaped, so "=" and "&" appear as "%3D" and
  // "%26". A "%" inside the value has become "%25", so "%26" can only be the separator.
  static constexpr Marker kMarkers[] = {
      {"x-nbx-security-token:", "\n"},
      {"SecurityToken%3D", "%26"},
      {"SecurityToken=", "&"},
  };
  for (const auto& m : kMarkers) {
    size_t at = 0;
    while ((at = out.find(m.name, at)) != std::string::npos) {
      const size_t value = at + m.name.size();
      size_t stop = out.find(m.end, value);
      if (stop == std::string::npos) stop = out.size();
      out.replace(value, stop - value, config::kSecretMask);
      // Continues after the inserted mask, so the search moves forward and the loop ends even if
      // the mask were to contain a marker.
      at = value + config::kSecretMask.size();
    }
  }
  return out;
}

}  // namespace obv::sdk::requests
