// Secrets inside URLs, for every text that shows one (log lines, status pages, metric labels,
// error texts): the password of a URL's userinfo is replaced by the mask. Stateless; any task.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace obv::tools {

// What a secret is shown as.
inline constexpr std::string_view kSecretMask = "******";

// "scheme://user:password@host..." (the scheme may be absent) with the password masked:
// "scheme://user:******@host...". A URL without a password (none, user only, an empty one) is
// returned as it is. A text that is no well-formed URL is masked from the first ':' of its
// authority to its last '@', so that a password with an unescaped '/', '?' or '#' is hidden too.
std::string MaskUrlPassword(std::string_view url);

// The password of url's userinfo as written (still percent-encoded); empty when none.
std::string_view UrlPassword(std::string_view url);

// text with every occurrence of the passwords of the given URLs (as written and percent-decoded)
// replaced by the mask, for texts made by others (a library's error message) that may quote them.
std::string MaskUrlPasswordsIn(std::string text, std::initializer_list<std::string_view> urls);

}  // namespace obv::tools
