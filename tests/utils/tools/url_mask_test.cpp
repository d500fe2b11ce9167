#include "utils/tools/url_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace obv::tools {
namespace {

TEST(UrlMask, PasswordOfUrl) {
  const struct {
    const char* in;
    const char* masked;
    const char* password;  // as written
  } cases[] = {
      // no userinfo
      {"https://receiver.example/api/v1/write", "https://receiver.example/api/v1/write", ""},
      {"http://proxy.local:3128", "http://proxy.local:3128", ""},
      // user only, empty password
      {"http://user@proxy.local:3128", "http://user@proxy.local:3128", ""},
      {"http://user:@proxy.local:3128", "http://user:@proxy.local:3128", ""},
      // user:pass
      {"https://user:pass@host/api/v1/write?x=1", "https://user:******@host/api/v1/write?x=1",
       "pass"},
      {"socks5h://u:p@h:1080", "socks5h://u:******@h:1080", "p"},
      // '@' in the password: percent-encoded, and left unescaped (the last '@' ends it)
      {"http://u:p%40ss@host:9/w", "http://u:******@host:9/w", "p%40ss"},
      {"http://user:p@ss,w:rd@proxy.local:3128/", "http://user:******@proxy.local:3128/",
       "p@ss,w:rd"},
      // IPv6 hosts, with and without userinfo, and an '@' in the path
      {"http://u:pw@[::1]:9090/write", "http://u:******@[::1]:9090/write", "pw"},
      {"http://[fe80::1]:9090/write", "http://[fe80::1]:9090/write", ""},
      {"http://[::1]:9090/a@b", "http://[::1]:9090/a@b", ""},
      // '@' in the path or query of a URL without userinfo
      {"http://host:80/p?mail=a@b", "http://host:80/p?mail=a@b", ""},
      {"http://host/p@q:r", "http://host/p@q:r", ""},
      // no scheme
      {"user:pw@proxy:8443", "user:******@proxy:8443", "pw"},
      {"proxy:8443", "proxy:8443", ""},
      // an unescaped '/', '?' or '#' in the password: still hidden
      {"http://u:se/cret@host/w", "http://u:******@host/w", "se/cret"},
      {"http://u:a?b#c@host", "http://u:******@host", "a?b#c"},
      // garbage
      {"", "", ""},
      {"@", "@", ""},
      {":@", ":@", ""},
      {"::::@@@", ":******@", ":::@@"},
      {"http://", "http://", ""},
      {"http://u:p@", "http://u:******@", "p"},
      {"not a url at all", "not a url at all", ""},
      {"\x01:\xff@\n", "\x01:******@\n", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlPassword(c.in), c.masked) << c.in;
    EXPECT_EQ(UrlPassword(c.in), c.password) << c.in;
  }
}

TEST(UrlMask, PasswordsQuotedInAnotherText) {
  const std::string url = "http://rw:S3cr%2Ft-pw@receiver:9/w";
  const std::string proxy = "http://px:proxy-pw@proxy:3128";
  EXPECT_EQ(MaskUrlPasswordsIn("Failed: S3cr%2Ft-pw and S3cr/t-pw and proxy-pw twice proxy-pw",
                               {url, proxy, ""}),
            "Failed: ****** and ****** and ****** twice ******");
  // URLs without a password change nothing.
  EXPECT_EQ(MaskUrlPasswordsIn("Could not resolve host: receiver", {"http://receiver/w", ""}),
            "Could not resolve host: receiver");
}

}  // namespace
}  // namespace obv::tools
