#include "exporter/check_config.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/fake_transport.h"
#include "support/test_app.h"
#include "utils/shard/shard.h"

namespace obv::exporter {
namespace {

// Every secret of kSecretConf; none may ever be printed or logged.
const char* const kSecrets[] = {"sk-secret-0001", "tok-secret-0001", "sk-secret-0002",
                                "url-pass-123",   "ba-pass-456",     "redis-pass-789",
                                "proxy-pass-321"};

const char* const kSecretConf = R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  redis_passwd: redis-pass-789
  http_proxy: "http://proxyuser:proxy-pass-321@127.0.0.1:3128"
remote_prom:
  endpoint: "http://writer:url-pass-123@127.0.0.1:9/api/v1/write"
  basic_auth: {username: alice, password: ba-pass-456}
credential: {user_id: "1000000001", access_key: AKIDGOOD0001, access_secret: sk-secret-0001,
             sts_token: tok-secret-0001}
credential_list:
  - {user_id: "1000000002", access_key: AKIDGOOD0002, access_secret: sk-secret-0002}
products:
  - namespace: nbx_vmk_dashboard
    period: "60"
    metric_info:
      - {metric_list: [cpu_total, process.expend], statistics: [Average, Maximum]}
      - {metric_list: [disk_read], period: "6x"}
  - namespace: nbx_qdb_dashboard
    metric_info: [{metric_list: [MySQL_QPS]}]
cloud: {domain: nimbex.example, scheme: http}
)";

class CheckConfigTest : public ::testing::Test {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
    std::string All() const { return out + err; }
  };

  Outcome CheckText(const std::string& yaml, bool probe = false) {
    const std::string path = app_.dir().File("product.yml");
    testing::WriteFile(path, yaml);
    return Check(path, probe);
  }
  Outcome Check(const std::string& path, bool probe = false) {
    CliOptions options;
    options.command = Command::kCheckConfig;
    options.conf_path = path;
    options.probe = probe;
    std::ostringstream out, err;
    const int status = CheckConfig(options, out, err, app_.app(), transport_);
    return {status, out.str(), err.str()};
  }
  // No secret in what the check printed nor in what the loaders logged.
  void ExpectNoSecret(const Outcome& o) {
    std::string logged;
    for (const auto& line : app_.Lines()) logged += line + "\n";
    for (const char* secret : kSecrets) {
      EXPECT_EQ(o.All().find(secret), std::string::npos) << secret << "\n" << o.All();
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    }
  }

  testing::TestApp app_{"Trace"};
  testing::FakeTransport transport_;
};

TEST_F(CheckConfigTest, GoodFileShowsEachCollectorWithSecretsMasked) {
  const Outcome o = CheckText(kSecretConf);
  EXPECT_EQ(o.status, 0) << o.All();
  EXPECT_EQ(o.err, "");
  for (const char* text : {
           "collector 1 (credential)\n  account: 1000000001\n",
           "  access key id: AKIDGOOD0001 (secret ******, security token ******)\n",
           "  receiver: http://writer:******@127.0.0.1:9/api/v1/write, basic auth user alice "
           "(password ******)\n",
           "    nbx_vmk_dashboard\n"
           "      cpu_total: period 60s, statistics Average,Maximum\n"
           "      process.expend: skipped (never pulled for this namespace)\n"
           "      disk_read: period from the metric catalogue, statistics from the metric "
           "catalogue\n"
           "      warning: period \"6x\" is not a whole number of seconds",
           "    nbx_qdb_dashboard\n      MySQL_QPS: period from the metric catalogue",
           "collector 2 (credential_list[0])\n  account: 1000000002\n",
           "  access key id: AKIDGOOD0002 (secret ******)\n",
           "configuration ok: 2 collectors would start\n",
       }) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n--- got:\n" << o.out;
  }
  ExpectNoSecret(o);
  EXPECT_TRUE(transport_.Requests().empty());  // no probe asked: no call
}

TEST_F(CheckConfigTest, RefusedAsAStartWouldBe) {
  const std::string ok_cred = "credential: {user_id: '1', access_key: AK1, access_secret: s1}\n";
  const struct {
    std::string name;
    std::string conf;  // "<none>": no file
    std::string reason;
  } cases[] = {
      {"missing file", "<none>", "LoadObvConfSimple read file fail"},
      {"empty file", "", "empty conf file"},
      {"not yaml", "serverconf: [", "yaml:"},
      {"empty credential", "credential: {user_id: '1', access_key: AK1}\n",
       "collector 1 (credential): LoadObvConfContent empty AccessSecret error"},
      {"one bad entry of credential_list",
       ok_cred + "credential_list: [{user_id: '2', access_secret: s2}]\n",
       "collector 2 (credential_list[0]): LoadObvConfContent empty AccessKey error"},
      {"port not a number", "serverconf: {port: nine}\n" + ok_cred, "port number format error"},
      {"product without metric",
       ok_cred + "products: [{namespace: nbx_vmk_dashboard, metric_info: [{statistics: [x]}]}]\n",
       "LoadObvConfContent empty metric error"},
      {"unreadable deployment profile", ok_cred + "cloud: {profile: /no/such/profile.yml}\n",
       "deployment profile /no/such/profile.yml:"},
      {"log destination selects nothing", "serverconf: {log_dest: 4}\n" + ok_cred,
       "log_dest 4 selects no log output"},
      {"log folder below a file",
       "serverconf: {log_dest: 2, log_dir: " + app_.dir().File("product.yml") + "/logs}\n" +
           ok_cred,
       "is not a folder"},
  };
  for (const auto& c : cases) {
    const Outcome o = c.conf == "<none>" ? Check(app_.dir().File("absent.yml")) : CheckText(c.conf);
    EXPECT_EQ(o.status, kCheckRefusedExit) << c.name << "\n" << o.All();
    EXPECT_NE(o.err.find("refused: "), std::string::npos) << c.name << "\n" << o.All();
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << c.name << "\n" << o.All();
    EXPECT_EQ(o.out.find("configuration ok"), std::string::npos) << c.name;
  }
  // The collectors that load are still shown next to the one refused.
  const Outcome o = CheckText(ok_cred + "credential_list: [{user_id: '2', access_secret: s2}]\n");
  EXPECT_NE(o.out.find("collector 1 (credential)\n  account: 1\n  access key id: AK1"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("collector 2 (credential_list[0])\n  account: 2\n  refused: "),
            std::string::npos)
      << o.out;
}

// Each replica shows only its own share; the shares of all replicas make the whole list once.
TEST_F(CheckConfigTest, ShardedCheckShowsOnlyThisShardsCollectors) {
  std::string conf =
      "credential: {user_id: '11', access_key: AK11, access_secret: s}\n"
      "credential_list:\n";
  for (int i = 12; i <= 16; ++i)
    conf += fmt::format("  - {{user_id: '{}', access_key: AK{}, access_secret: s}}\n", i, i);
  std::multiset<std::string> shown;
  ::setenv("OBV_SHARD_COUNT", "2", 1);
  for (const char* index : {"0", "1"}) {
    ::setenv("OBV_SHARD_INDEX", index, 1);
    const Outcome o = CheckText(conf);
    EXPECT_EQ(o.status, 0) << o.All();
    EXPECT_NE(o.out.find(fmt::format("shard: index {} of 2 (index from OBV_SHARD_INDEX, count "
                                     "from OBV_SHARD_COUNT); only its collectors are shown\n",
                                     index)),
              std::string::npos)
        << o.out;
    size_t here = 0;
    for (int i = 11; i <= 16; ++i) {
      const std::string account = fmt::format("  account: {}\n", i);
      if (o.out.find(account) == std::string::npos) continue;
      EXPECT_EQ(shard::OwnerOf(std::to_string(i), fmt::format("AK{}", i), 2), index[0] - '0');
      shown.insert(account);
      ++here;
    }
    EXPECT_NE(o.out.find(fmt::format("configuration ok: {} collector{} would start in this shard "
                                     "(6 in all)\n",
                                     here, here == 1 ? "" : "s")),
              std::string::npos)
        << o.out;
  }
  EXPECT_EQ(shown.size(), 6u);
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), 6u);

  ::setenv("OBV_SHARD_INDEX", "2", 1);
  const Outcome o = CheckText(conf);
  EXPECT_EQ(o.status, kCheckRefusedExit);
  EXPECT_NE(o.err.find("refused: shard: shard index 2 (from OBV_SHARD_INDEX) is not below the "
                       "shard count 2"),
            std::string::npos)
      << o.err;
  ::unsetenv("OBV_SHARD_INDEX");
  ::unsetenv("OBV_SHARD_COUNT");
}

TEST_F(CheckConfigTest, RefusedFileLogsNoSecret) {
  // The loader logs the refused configuration; masked like everything else.
  std::string conf = kSecretConf;
  conf.replace(conf.find("serverconf:\n"), 12, "serverconf:\n  port: \"0\"\n");
  const Outcome o = CheckText(conf);
  EXPECT_EQ(o.status, kCheckRefusedExit) << o.All();
  EXPECT_NE(o.err.find("port number invalid"), std::string::npos) << o.err;
  EXPECT_TRUE(app_.Logged("LoadConfig load yaml fail input:"));
  ExpectNoSecret(o);
}

TEST_F(CheckConfigTest, ProbeReportsHowTheCloudTookTheCredential) {
  const std::string conf =
      "credential: {user_id: '1', access_key: AKIDPROBE0001, access_secret: sk-secret-0001}\n"
      "cloud: {domain: nimbex.example, scheme: http}\n";
  using Kind = http::TransportError::Kind;
  using Reply = testing::FakeTransport::Reply;
  const auto answer = [](int status, std::string body) -> Reply {
    return http::Response{status, {}, std::move(body)};
  };
  const auto error = [](std::string code, std::string message) {
    return fmt::format(R"({{"RequestId":"r-1","Code":"{}","Message":"{}"}})", code, message);
  };
  const Reply down = std::unexpected(http::TransportError{Kind::Connect, "Connection refused"});
  const struct {
    std::string name;
    std::vector<Reply> replies;  // the client tries twice after a transport error or a 5xx
    int status;
    std::string text;
  } cases[] = {
      {"ok",
       {answer(200, R"({"TotalCount":37,"Resources":{"Resource":[]}})")},
       0,
       "probe: ok (37 metrics in the catalogue)"},
      {"wrong secret",
       {answer(400, error("SignatureDoesNotMatch",
                          "Specified signature is not matched with our calculation. server "
                          "string to sign is:GET&%2F&AccessKeyId%3DAKIDPROBE0001"))},
       255,
       "probe: access key or secret rejected: SignatureDoesNotMatch: Specified signature is "
       "not matched with our calculation.\n"},
      {"unknown key",
       {answer(404, error("InvalidAccessKeyId.NotFound", "Specified access key is not found."))},
       255,
       "probe: access key or secret rejected: InvalidAccessKeyId.NotFound: Specified"},
      {"token",
       {answer(400, error("InvalidSecurityToken.Expired", "expired"))},
       255,
       "probe: security token rejected: InvalidSecurityToken.Expired: expired"},
      {"clock",
       {answer(400, error("InvalidTimeStamp.Expired", "late"))},
       255,
       "probe: request time rejected (is the clock right?): InvalidTimeStamp.Expired: late"},
      {"throttled",
       {answer(400, error("Throttling.User", "slow down"))},
       255,
       "probe: throttled: Throttling.User: slow down"},
      {"no permission",
       {answer(403, error("Forbidden.NoPermission", "no"))},
       255,
       "probe: refused: HTTP 403 Forbidden.NoPermission: no"},
      {"server failing",
       {answer(500, error("InternalError", "x")), answer(500, error("InternalError", "x"))},
       255,
       "probe: cloud service failed: HTTP 500 InternalError: x"},
      {"unreachable", {down, down}, 255, "probe: unreachable: Connection refused"},
      {"not the cloud",
       {answer(200, "<html>hello</html>")},
       255,
       "probe: unexpected answer (HTTP 200): <html>hello</html>"},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.replies) transport_.Push(r);
    const size_t before = transport_.Requests().size();
    const Outcome o = CheckText(conf, true);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.All();
    EXPECT_NE(o.out.find(c.text), std::string::npos) << c.name << "\n" << o.All();
    if (c.status != 0) {
      EXPECT_NE(o.err.find("probe failed: collector 1 (credential): "), std::string::npos)
          << c.name << "\n"
          << o.err;
    }
    const auto requests = transport_.Requests();
    ASSERT_EQ(requests.size(), before + c.replies.size()) << c.name;
    const std::string& url = requests.back().url;
    EXPECT_EQ(testing::QueryParam(url, "Action"), "DescribeMetricMetaList") << url;
    EXPECT_EQ(testing::QueryParam(url, "PageSize"), "1") << url;
    EXPECT_EQ(testing::QueryParam(url, "AccessKeyId"), "AKIDPROBE0001") << url;
    ExpectNoSecret(o);
  }
}

TEST_F(CheckConfigTest, ProbesEveryCredential) {
  std::string conf = kSecretConf;
  transport_.Push(http::Response{200, {}, R"({"TotalCount":1})"});
  transport_.Push(http::Response{
      400, {}, R"({"Code":"SignatureDoesNotMatch","Message":"Specified signature is bad."})"});
  const Outcome o = CheckText(conf, true);
  EXPECT_EQ(o.status, kCheckRefusedExit) << o.All();
  const auto requests = transport_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::QueryParam(requests[0].url, "AccessKeyId"), "AKIDGOOD0001");
  EXPECT_EQ(testing::QueryParam(requests[1].url, "AccessKeyId"), "AKIDGOOD0002");
  EXPECT_NE(o.out.find("  probe: ok (1 metrics in the catalogue)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("probe failed: collector 2 (credential_list[0]): access key or secret "
                       "rejected: SignatureDoesNotMatch: Specified signature is bad."),
            std::string::npos)
      << o.err;
  ExpectNoSecret(o);
}

}  // namespace
}  // namespace obv::exporter
