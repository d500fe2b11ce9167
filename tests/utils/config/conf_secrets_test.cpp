#include "utils/config/conf_secrets.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "utils/config/conf_yaml.h"

namespace obv::config {
namespace {

TEST(ConfSecrets, UrlPassword) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pass@proxy.local:3128", "http://user:******@proxy.local:3128"},
      {"http://user:p@ss,w:rd@proxy.local:3128/", "http://user:******@proxy.local:3128/"},
      {"socks5h://u:p%40x@h", "socks5h://u:******@h"},
      {"user:pw@proxy:8443", "user:******@proxy:8443"},
      {"http://user@proxy.local:3128", "http://user@proxy.local:3128"},
      {"http://user:@proxy.local:3128", "http://user:@proxy.local:3128"},
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.in), c.out) << c.in;
}

TEST(ConfSecrets, EverySecretOfTheConfiguration) {
  ObvConf conf;
  conf.credential = {"1", "AK1", "sk,1\"x", "r1", "tok-1"};
  conf.credential_list = {{"2", "AK2", "sk-2", "r2", ""}};
  conf.serverconf.redis_passwd = "redis-pw";
  conf.serverconf.redis_server = "redis://:redis-url-pw@cache:6379/0";
  conf.serverconf.http_proxy = "http://pu:proxy-pw@proxy:3128";
  conf.serverconf.https_proxy = "https://proxy:3129";
  conf.serverconf.service_endpoint = "metrics.example";
  conf.remote_prom.endpoint = "http://ru:write-pw@receiver/api/v1/write";
  conf.remote_prom.basic_auth = {"writer", "basic-pw"};

  const ObvConf m = MaskSecrets(conf);
  EXPECT_EQ(m.credential.access_secret, "******");
  EXPECT_EQ(m.credential.sts_token, "******");
  EXPECT_EQ(m.credential.access_key, "AK1");
  EXPECT_EQ(m.credential_list[0].access_secret, "******");
  EXPECT_EQ(m.credential_list[0].sts_token, "");  // an empty value stays empty
  EXPECT_EQ(m.serverconf.redis_passwd, "******");
  EXPECT_EQ(m.serverconf.redis_server, "redis://:******@cache:6379/0");
  EXPECT_EQ(m.serverconf.http_proxy, "http://pu:******@proxy:3128");
  EXPECT_EQ(m.serverconf.https_proxy, "https://proxy:3129");
  EXPECT_EQ(m.serverconf.service_endpoint, "metrics.example");
  EXPECT_EQ(m.remote_prom.endpoint, "http://ru:******@receiver/api/v1/write");
  EXPECT_EQ(m.remote_prom.basic_auth.username, "writer");
  EXPECT_EQ(m.remote_prom.basic_auth.password, "******");

  // The text written from the masked configuration, as the loader logs it.
  const std::string text = *MarshalConfYaml(m);
  for (const char* secret :
       {"sk,1", "tok-1", "sk-2", "redis-pw", "redis-url-pw", "proxy-pw", "write-pw", "basic-pw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

// The node at path (mapping keys, or sequence indexes written as numbers).
YAML::Node At(YAML::Node node, const std::vector<std::string>& path) {
  for (const auto& key : path) {
    node = node.IsSequence() ? YAML::Node(node[std::stoul(key)]) : YAML::Node(node[key]);
  }
  return node;
}

TEST(ConfSecrets, YamlTextIsMaskedOnItsTree) {
  const struct {
    const char* in;
    std::vector<std::string> path;
    const char* want;    // the value at path after masking
    const char* secret;  // must not appear in the masked text
  } cases[] = {
      // A plain value with a comma, as the YAML writer emits it.
      {"credential:\n  access_key: AK\n  access_secret: abc,def\n  region: r\n",
       {"credential", "access_secret"},
       "******",
       "def"},
      {"credential:\n  access_key: AK\n  access_secret: abc,def\n  region: r\n",
       {"credential", "region"},
       "r",
       "abc"},
      // Quoted values with an escaped quote.
      {"credential: {access_secret: \"ab\\\"c,d\", region: r}\n",
       {"credential", "access_secret"},
       "******",
       "c,d"},
      {"credential: {sts_token: 'to''k,en', region: r}\n",
       {"credential", "sts_token"},
       "******",
       "k,en"},
      {"credential_list:\n  - {access_key: A2, access_secret: \"s2,x\"}\n",
       {"credential_list", "0", "access_secret"},
       "******",
       "s2"},
      // A block value over several lines.
      {"remote_prom:\n  basic_auth:\n    password: |\n      line-one\n      line-two\n",
       {"remote_prom", "basic_auth", "password"},
       "******",
       "line-"},
      {"credential: {access_key: AK1, access_secret: hush, sts_token: \"t,k\"}",
       {"credential", "sts_token"},
       "******",
       "t,k"},
      {"{\"redis_passwd\": \"x\", \"my_password\": 1}", {"my_password"}, "1", "\"x\""},
      {"serverconf:\n  http_proxy: http://pu:pr0xy,pw@proxy:3128\n",
       {"serverconf", "http_proxy"},
       "http://pu:******@proxy:3128",
       "pr0xy"},
      {"serverconf: {https_proxy: 'u:pw@proxy:8443'}\n",
       {"serverconf", "https_proxy"},
       "u:******@proxy:8443",
       ":pw@"},
      // A value of the wrong type (the configuration reader refuses it) is masked whole.
      {"credential:\n  access_secret: [part-one, part-two]\n  bad: {}\n",
       {"credential", "access_secret"},
       "******",
       "part-"},
      // Key names match at any depth and in any case; a value aliased elsewhere is masked there
      // too.
      {"extra: {Password: hidden, keep: password}\n", {"extra", "keep"}, "password", "hidden"},
      {"anchor: &a aliased-secret\ncredential: {access_secret: *a}\n",
       {"anchor"},
       "******",
       "aliased-secret"},
      // Empty values stay empty.
      {"credential: {access_secret: \"\", sts_token: }\n",
       {"credential", "access_secret"},
       "",
       "******"},
  };
  for (const auto& c : cases) {
    const std::string out = MaskConfSecrets(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << "\n" << out;
    const YAML::Node value = At(YAML::Load(out), c.path);
    ASSERT_TRUE(value.IsScalar()) << c.in << "\n" << out;
    EXPECT_EQ(value.Scalar(), c.want) << c.in << "\n" << out;
  }
  // A mapping that holds itself through an alias ends the walk.
  EXPECT_EQ(MaskConfSecrets("a: &x {password: p, self: *x}\n").find(": p"), std::string::npos);
}

TEST(ConfSecrets, TextThatIsNotYamlIsMaskedToTheEndOfEachValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a: 1\n  access_secret: s1\n- password: 'x, y'\nsts_token:\nkeep: password\n",
       "a: 1\n  access_secret: ******\n- password: ******\nsts_token:\nkeep: password\n"},
      {"credential: {access_key: AK1, access_secret: hush, sts_token: \"t,k\"}\n[",
       "credential: {access_key: AK1, access_secret: ******\n["},
      {"{\"redis_passwd\": \"x\", \"my_password\": 1\n",
       "{\"redis_passwd\": ******, \"my_password\": 1\n"},
      {"credential:\n  access_secret: abc,def\n  bad: [",
       "credential:\n  access_secret: ******\n  bad: ["},
      {"access_secret: \"ab\\\"c,d\"\nbad: [", "access_secret: ******\nbad: ["},
      {"Password: 'it''s, x' # note\n[", "Password: ****** # note\n["},
      {"password: |\n  line1\n\n  line2\nnext: [", "password: ******\nnext: ["},
      {"password:\n  deeper: x\ntop: [", "password: ******\ntop: ["},
      {"http_proxy: http://u:pw,x@h:1 \n[", "http_proxy: http://u:******@h:1 \n["},
      {"sts_token: 'never closed\n  bad: [", "sts_token: ******"},
      // A document that begins with a stray ',' (the YAML reader would hand out empty
      // documents for ever).
      {"serverconf: [1]\n---\n, password: x\n", "serverconf: [1]\n---\n, password: ******\n"},
      {",", ","},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConfSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace obv::config
