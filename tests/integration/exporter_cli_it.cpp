// The exporter's options as a user runs them: --help, --version, an unknown option, and
// --check-config [--probe] on good and refused configurations, the probe signed against the
// cloud simulator.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/cloudsim.h"
#include "support/process.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ExporterCli, HelpVersionAndUnknownOptions) {
  ScratchDir dir;
  const ExporterRun help = RunExporter(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Has(help.out, "--check-config [FILE]")) << help.out;
  EXPECT_TRUE(Has(help.out, "./configs/product.yml")) << help.out;
  EXPECT_EQ(help.err, "");

  const ExporterRun version = RunExporter(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex(R"(obv-exporter 0\.9\.0 \(revision ([0-9a-f]{12}|unknown)\)\n)")))
      << version.out;

  const std::vector<std::vector<std::string>> refused = {{"--bogus"}, {"--probe"}, {"stray"}};
  for (const auto& args : refused) {
    const ExporterRun bad = RunExporter(dir, args);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_EQ(bad.out, "") << args[0];
    EXPECT_TRUE(Has(bad.err, "obv-exporter: ")) << bad.err;
    EXPECT_TRUE(Has(bad.err, "usage: obv-exporter")) << bad.err;
  }
  // Nothing of a start happened: no log, no progress file.
  for (const auto& e : std::filesystem::directory_iterator(dir.File("run"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "out.txt" || name == "err.txt") << name;
  }
}

class CheckConfig : public ::testing::Test {
 protected:
  static constexpr const char* kGoodSecret = "it-secret-cli-000001";

  void SetUp() override {
    dir.Write("world.yml", R"(domain: nimbex.example
regions: [rg-central-1]
accounts:
  - user_id: "5000000001"
    keys: [{access_key: ITCLIACCESSKEY01, access_secret: it-secret-cli-000001}]
    products:
      nbx_vmk_dashboard:
        instances: [{id: i-cli-1, region: rg-central-1}]
namespaces:
  nbx_vmk_dashboard: {metrics: [{name: cpu_total, periods: [60]}, {name: mem_used, periods: [60]}]}
)");
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"));
  }

  // A configuration that writes its log to a file; a check must leave no such file.
  std::string Conf(const std::string& secret) const {
    return fmt::format(R"(serverconf:
  port: 19999
  log_dir: logs
  log_dest: 2
remote_prom:
  endpoint: "http://writer:url-pass-cli-1@127.0.0.1:9/api/v1/write"
credential: {{user_id: "5000000001", access_key: ITCLIACCESSKEY01, access_secret: "{}"}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [cpu_total], statistics: [Average], period: "60"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                       secret, sim->ConnectTo());
  }

  void ExpectNothingWritten(const ExporterRun& ran) {
    EXPECT_FALSE(std::filesystem::exists(dir.File("run/logs"))) << ran.out << ran.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("run/SavePoint.data")));
    for (const char* secret : {kGoodSecret, "wrong-secret-cli-0001", "url-pass-cli-1"}) {
      EXPECT_FALSE(Has(ran.out + ran.err, secret)) << secret << "\n" << ran.out << ran.err;
    }
  }

  // The simulator's counters of DescribeMetricMetaList.
  nlohmann::json MetricMetaCalls() const {
    const auto ops = sim->Stats()["operations"];
    const auto it = ops.find("monitor:DescribeMetricMetaList");
    return it == ops.end() ? nlohmann::json{{"requests", 0}, {"signature_failures", 0}} : *it;
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
};

TEST_F(CheckConfig, GoodAndRefusedFiles) {
  dir.Write("good.yml", Conf(kGoodSecret));
  const ExporterRun good = RunExporter(dir, {"--check-config", dir.File("good.yml")});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_TRUE(
      Has(good.out, "account: 5000000001\n  access key id: ITCLIACCESSKEY01 (secret ******)"))
      << good.out;
  EXPECT_TRUE(Has(good.out, "receiver: http://writer:******@127.0.0.1:9/api/v1/write")) << good.out;
  EXPECT_TRUE(Has(good.out, "cpu_total: period 60s, statistics Average")) << good.out;
  EXPECT_TRUE(Has(good.out, "configuration ok: 1 collector would start")) << good.out;
  ExpectNothingWritten(good);

  // Without FILE: the file a start would read.
  dir.Write("run/configs/product.yml", Conf(kGoodSecret));
  const ExporterRun found = RunExporter(dir, {"--check-config"});
  EXPECT_EQ(found.status, 0) << found.out << found.err;
  EXPECT_TRUE(Has(found.out, "configuration: ./configs/product.yml\n")) << found.out;
  std::filesystem::remove_all(dir.File("run/configs"));

  std::string empty_secret = Conf("");
  dir.Write("refused.yml", empty_secret);
  const ExporterRun refused = RunExporter(dir, {"--check-config", dir.File("refused.yml")});
  EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
  EXPECT_TRUE(Has(refused.err,
                  "refused: collector 1 (credential): LoadObvConfContent empty "
                  "AccessSecret error"))
      << refused.err;
  EXPECT_FALSE(Has(refused.out, "configuration ok"));
  ExpectNothingWritten(refused);

  const ExporterRun missing = RunExporter(dir, {"--check-config", dir.File("absent.yml")});
  EXPECT_EQ(missing.status, 255);
  EXPECT_TRUE(Has(missing.err, "refused: LoadObvConfSimple read file fail")) << missing.err;
  EXPECT_EQ(MetricMetaCalls()["requests"], 0) << "a check without --probe calls nothing";
}

TEST_F(CheckConfig, ProbeSignsACallWithTheCredential) {
  dir.Write("good.yml", Conf(kGoodSecret));
  const ExporterRun ok = RunExporter(dir, {"--check-config", "--probe", dir.File("good.yml")});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(Has(ok.out, "  probe: ok (2 metrics in the catalogue)\n")) << ok.out;
  EXPECT_TRUE(Has(ok.out, "every probe passed")) << ok.out;
  EXPECT_EQ(MetricMetaCalls()["requests"], 1);
  ExpectNothingWritten(ok);

  dir.Write("wrong.yml", Conf("wrong-secret-cli-0001"));
  const ExporterRun wrong = RunExporter(dir, {"--probe", "--check-config", dir.File("wrong.yml")});
  EXPECT_EQ(wrong.status, 255) << wrong.out << wrong.err;
  EXPECT_TRUE(Has(wrong.out, "  probe: access key or secret rejected: SignatureDoesNotMatch: "))
      << wrong.out;
  EXPECT_TRUE(Has(wrong.err,
                  "probe failed: collector 1 (credential): access key or secret "
                  "rejected: SignatureDoesNotMatch"))
      << wrong.err;
  EXPECT_EQ(MetricMetaCalls()["signature_failures"], 1);
  ExpectNothingWritten(wrong);
}

}  // namespace
}  // namespace obv::it
