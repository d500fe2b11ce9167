#include "utils/tools/url_mask.h"

#include <algorithm>

namespace obv::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when authority is "host", "host:port" or "[v6]" / "[v6]:port" with a decimal port.
bool PlainHostPort(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    port = authority.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), IsDigit);
}

// Where the password of url lies: [first, last) with first at the byte after the userinfo's
// ':' and last at its '@'; first == last when there is none.
std::pair<size_t, size_t> PasswordSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    // No userinfo before the path, query or fragment. An '@' further on belongs to them when
    // the authority is a plain host and port; otherwise the authority is a userinfo cut short
    // by an unescaped '/', '?' or '#' in its password.
    at = url.rfind('@');
    if (at == std::string_view::npos || at < start || PlainHostPort(authority)) return {0, 0};
  }
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon + 1 >= at) return {0, 0};
  return {colon + 1, at};
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos;) {
    text.replace(at, what.size(), kSecretMask);
    at += kSecretMask.size();
  }
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  const auto [first, last] = PasswordSpan(url);
  if (first == last) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, first)).append(kSecretMask).append(url.substr(last));
  return out;
}

std::string_view UrlPassword(std::string_view url) {
  const auto [first, last] = PasswordSpan(url);
  return url.substr(first, last - first);
}

std::string MaskUrlPasswordsIn(std::string text, std::initializer_list<std::string_view> urls) {
  for (std::string_view url : urls) {
    const std::string_view password = UrlPassword(url);
    if (password.empty()) continue;
    ReplaceAll(text, password);
    ReplaceAll(text, PercentDecoded(password));
  }
  return text;
}

}  // namespace obv::tools
