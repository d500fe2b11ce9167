// No configured secret reaches any output: a run with a password in the receiver's URL, a
// basic-auth password, proxies with passwords (the cloud calls go through a real tunnelling
// proxy that checks them), and the access key secret; the receiver goes away for a while so that
// failures are logged, and the cloud client's debug output is on. Every output of the run (the
// log file, standard output and error, /status, /status?format=json, /metrics, --check-config
// on a good and on a broken file) is searched for each secret, and the log file grants nothing
// to others.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cloudsim.h"
#include "support/exposition.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/tunnel_proxy.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

// Distinct texts that cannot occur by chance; each secret is searched for by its core, which
// its percent-encoded and decoded forms share.
constexpr const char* kUrlPassword = "UrlPw%21q7Vd3xKz91";  // "UrlPw!q7Vd3xKz91" decoded
constexpr const char* kBasicPassword = "BasicPw-m4Rt8sWq26";
constexpr const char* kProxyPassword = "ProxyPw-z5Hn2cLe37";
constexpr const char* kHttpsProxyPassword = "HttpsProxyPw-k3Gm7tRv52";
constexpr const char* kAccessSecret = "AkSecret-w9Jf6pYb48";
const std::vector<std::string> kSecretCores = {"q7Vd3xKz91", "m4Rt8sWq26", "z5Hn2cLe37",
                                               "k3Gm7tRv52", "w9Jf6pYb48"};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sum of a self-metric's samples on the exporter's /metrics.
double Registry(int port, const std::string& name) {
  return Sum(Samples(Get(port, "/metrics").body), name);
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml", fmt::format(R"(
domain: nimbex.example
regions: [rg-central-1]
accounts:
  - user_id: "4100000001"
    keys: [{{access_key: ITSECRETSKEY0001, access_secret: {}}}]
    products:
      nbx_vmk_dashboard:
        instances:
          - {{id: i-sec-1, region: rg-central-1, name: web-1, tags: {{env: prod}}}}
          - {{id: i-sec-2, region: rg-central-1, name: web-2}}
namespaces:
  nbx_vmk_dashboard:
    metrics:
      - {{name: cpu_total, periods: [5], statistics: [Average]}}
)",
                                       kAccessSecret));
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"));
    prom = std::make_unique<Prometheus>(dir);
    proxy = std::make_unique<TunnelProxy>(sim->port(), "pxuser", kProxyPassword);
    port = FreePort();
    const std::string write_url = prom->WriteUrl();
    const std::string with_userinfo =
        write_url.substr(0, 7) + "rwuser:" + kUrlPassword + "@" + write_url.substr(7);
    ASSERT_TRUE(write_url.starts_with("http://")) << write_url;
    conf = fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 3
  http_proxy: "http://pxuser:{}@127.0.0.1:{}"
  https_proxy: "http://pxuser:{}@127.0.0.1:{}"
remote_prom:
  endpoint: "{}"
  basic_auth: {{username: bauser, password: "{}"}}
credential: {{user_id: "4100000001", access_key: ITSECRETSKEY0001, access_secret: "{}"}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info:
      - {{metric_list: [cpu_total], statistics: [Average], period: "5"}}
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
selfmon: {{enabled: true, interval: 2}}
)",
                       port, kProxyPassword, proxy->port(), kHttpsProxyPassword, proxy->port(),
                       with_userinfo, kBasicPassword, kAccessSecret, sim->ConnectTo());
    dir.Write("run/configs/product.yml", conf);
  }

  // Every output gathered, by name.
  void Keep(const std::string& name, const std::string& text) { outputs.emplace_back(name, text); }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<TunnelProxy> proxy;
  int port = 0;
  std::string conf;
  std::vector<std::pair<std::string, std::string>> outputs;
};

TEST_F(Secrets, NoSecretInAnyOutput) {
  // The check of the configuration, probing the cloud through the proxy.
  const ExporterRun check = RunExporter(dir, {"--check-config", "--probe"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Has(check.out, "receiver: http://rwuser:******@127.0.0.1:")) << check.out;
  EXPECT_TRUE(Has(check.out, "basic auth user bauser (password ******)")) << check.out;
  EXPECT_TRUE(Has(check.out, "(secret ******)")) << check.out;
  EXPECT_TRUE(Has(check.out, "probe: ok")) << check.out;
  Keep("--check-config stdout", check.out);
  Keep("--check-config stderr", check.err);
  EXPECT_GT(proxy->tunnels(), 0) << "the probe went through the proxy";

  // A file that is no YAML: the loader shows its text, masked.
  dir.Write("broken.yml",
            conf + "credential_list: [{user_id: \"2\", access_secret: " + kAccessSecret + "\n");
  const ExporterRun broken = RunExporter(dir, {"--check-config", dir.File("broken.yml")});
  EXPECT_EQ(broken.status, 255) << broken.out << broken.err;
  Keep("--check-config (broken file) stdout", broken.out);
  Keep("--check-config (broken file) stderr", broken.err);

  // A run with the cloud client's debug output on.
  // Started with no file-creation mask: the log file's mode comes from the exporter alone.
  const mode_t mask = ::umask(0);
  auto exporter = LaunchExporter(dir, "run", {{"DEBUG", "sdk"}});
  ::umask(mask);
  const std::string log_dir = dir.File("run/logs");
  const auto log_text = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
      if (e.path().filename().string().starts_with("obv.log.")) all += ReadWholeFile(e.path());
    }
    return all;
  };
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/ready").status == 200; }, 90s))
      << Get(port, "/ready").body << ReadWholeFile(dir.File("run/exporter.out"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !prom->Query(R"(count({__name__=~"NimbexVmk_.+"}))").empty() &&
               !prom->Query("obv_ready").empty();
      },
      60s))
      << "points and self-metrics delivered through the userinfo and basic auth";
  // A few batches.
  EXPECT_TRUE(WaitUntil([&] { return Count(log_text(), "write succ logid:") >= 3; }, 60s));
  Keep("/metrics", Get(port, "/metrics").body);
  Keep("/status", Get(port, "/status").body);
  Keep("/status?format=json", Get(port, "/status?format=json").body);

  // The receiver goes away: posts fail and are retried, the failures logged and shown.
  prom->Stop();
  EXPECT_TRUE(WaitUntil(
      [&] { return Count(log_text(), "RemoteWrite remoteWritePost fail err:") >= 3; }, 60s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto status = nlohmann::json::parse(Get(port, "/status?format=json").body);
        return status["receiver"]["healthy"] == false;
      },
      30s));
  Keep("/metrics while the receiver is down", Get(port, "/metrics").body);
  Keep("/status while the receiver is down", Get(port, "/status").body);
  Keep("/status?format=json while the receiver is down", Get(port, "/status?format=json").body);

  // Stopped while a batch waits for the receiver: its failure line is written.
  EXPECT_TRUE(
      WaitUntil([&] { return Registry(port, "obv_remote_write_waiting_batches") > 0; }, 30s));
  std::this_thread::sleep_for(6s);  // a period: a batch of the metric waits too
  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);
  Keep("standard output and error", ReadWholeFile(dir.File("run/exporter.out")));
  // Every file the run left beside the log (the progress file).
  for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
    Keep(e.path().filename().string(), ReadWholeFile(e.path()));
  }

  // The masked forms are there, so the lines that would carry a secret were written.
  const std::string log = log_text();
  EXPECT_TRUE(Has(log, "writeMetricsToPrometheus write succ logid:")) << log.substr(0, 4000);
  EXPECT_TRUE(Has(log, "writeMetricsToPrometheus write fail logid:")) << log.substr(0, 4000);
  EXPECT_GE(Count(log, "endpoint:http://rwuser:******@127.0.0.1:"), 5u) << log.substr(0, 4000);
  EXPECT_GT(proxy->tunnels(), 1);
  EXPECT_EQ(proxy->refused(), 0);

  for (const auto& [name, text] : outputs) {
    if (!name.ends_with("stderr")) {
      EXPECT_FALSE(text.empty()) << name;
    }
    for (const std::string& secret : kSecretCores) {
      const size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " in " << name << ": ..."
                                       << text.substr(at < 200 ? 0 : at - 200, 400) << "...";
    }
  }

  // The log file is readable by the owner's group at most.
  for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
    if (!e.path().filename().string().starts_with("obv.log.")) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path();
  }
}

}  // namespace
}  // namespace obv::it
