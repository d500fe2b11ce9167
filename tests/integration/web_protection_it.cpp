// The exporter's endpoints behind HTTPS and basic auth, as an operator configures them: the
// real binary with a web section, asked with the curl command. And web sections a start and
// --check-config refuse, naming the key and the file.
#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "support/process.h"
#include "support/test_pki.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "scrape-pass-7";

// The cost of 5 keeps hashing quick and shows up as "05" in the prefix that SetUp checks.
std::string Bcrypt(const std::string& password) { return obv::testing::BcryptHash(password, 5); }

struct Curl {
  std::string status;  // "000" when no HTTP answer came
  std::string body;
};

// curl with args; the answer's status and body.
Curl RunCurl(const ScratchDir& dir, const std::string& args) {
  const std::string body = dir.File("curl.body");
  // Without this, a request that gets no answer would report the body of the one before it.
  std::filesystem::remove(body);
  // The doubled braces reach curl as %{http_code}. args goes to the shell as it is, so callers
  // quote the paths in it themselves.
  const std::string cmd =
      fmt::format("curl -sS --max-time 5 -o '{}' -w '%{{http_code}}' {} 2>/dev/null", body, args);
  Curl out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof(buf), p)) out.status += buf;
    ::pclose(p);
  }
  out.body = ReadWholeFile(body);
  return out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a scratch folder with new certificates and a hash of kPassword, so that
// configurations can name real files.
class WebProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("pki"));
    pki_.dir = dir_.File("pki");
    ASSERT_EQ(pki_.Make(), "");
    hash_ = Bcrypt(kPassword);
    ASSERT_TRUE(hash_.starts_with("$2b$05$")) << hash_;
  }

  // A configuration a start takes, with a web section and lines added to serverconf.
  std::string Conf(int port, const std::string& web, const std::string& serverconf = "") const {
    // serverconf and web are pasted in as raw YAML: their lines must bring their own two-space
    // indent and, for serverconf, a final line break, or "credential" would join the line before
    // it.
    return fmt::format(R"(serverconf:
  port: {}
  log_dest: 1
  no_savepoint: true
{}credential: {{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}}
cloud: {{scheme: http, connect_to: "127.0.0.1:1"}}
web:
{})",
                       port, serverconf, web);
  }

  ScratchDir dir_;
  obv::testing::TestPki pki_;
  std::string hash_;
};

// Starts one exporter with TLS and a single user, then checks accepted requests, refused ones, the
// open health page and finally the log.
TEST_F(WebProtection, MetricsOverHttpsWithThePasswordHealthOpen) {
  const int port = FreePort();
  dir_.Write("run/configs/product.yml",
             Conf(port,
                  fmt::format(R"(  tls_server_config:
    cert_file: {}
    key_file: {}
  basic_auth_users:
    prometheus: {}
)",
                              pki_.server_cert(), pki_.server_key(), hash_),
                  "  listen_address: 127.0.0.1\n"));
  auto exporter = LaunchExporter(dir_);
  // Reads the file anew at each call, so a failure message shows the output up to that moment.
  const auto out = [&] { return ReadWholeFile(dir_.File("run/exporter.out")); };
  const std::string https = fmt::format("https://127.0.0.1:{}", port);
  const std::string ca = fmt::format("--cacert '{}' ", pki_.ca_cert());
  // Polling with the CA but no password waits for the start and shows that /health needs no
  // credentials.
  ASSERT_TRUE(WaitUntil([&] { return RunCurl(dir_, ca + https + "/health").status == "200"; }, 20s))
      << out();

  const Curl metrics =
      RunCurl(dir_, ca + fmt::format("-u prometheus:{} ", kPassword) + https + "/metrics");
  EXPECT_EQ(metrics.status, "200") << out();
  EXPECT_TRUE(Has(metrics.body, "# TYPE ")) << metrics.body;
  // Remembered: the same pair again.
  EXPECT_EQ(
      RunCurl(dir_, ca + fmt::format("-u prometheus:{} ", kPassword) + https + "/status").status,
      "200");

  // 401 means the TLS connection worked and the credentials were refused. "000" means that no HTTP
  // answer came: curl either lacks the CA that signed the server's certificate or speaks plain
  // HTTP to a TLS port.
  const struct {
    const char* name;
    std::string args;
    std::string status;
  } refused[] = {
      {"no password", ca + https + "/metrics", "401"},
      {"wrong password", ca + "-u prometheus:wrong " + https + "/metrics", "401"},
      {"unknown user", ca + fmt::format("-u admin:{} ", kPassword) + https + "/metrics", "401"},
      {"server not trusted", fmt::format("-u prometheus:{} ", kPassword) + https + "/metrics",
       "000"},
      {"plain http", fmt::format("-u prometheus:{} http://127.0.0.1:{}/metrics", kPassword, port),
       "000"},
  };
  for (const auto& r : refused) {
    const Curl c = RunCurl(dir_, r.args);
    EXPECT_EQ(c.status, r.status) << r.name;
    // The status alone would not show whether metrics text was sent along with a refusal.
    EXPECT_FALSE(Has(c.body, "# TYPE ")) << r.name;
  }
  const Curl health = RunCurl(dir_, ca + https + "/health");
  EXPECT_EQ(health.status, "200");
  EXPECT_EQ(health.body, "ok");

  exporter->Signal(SIGTERM);
  // The log is checked only after the exit, when nothing more can be added to it. Any exit status
  // will do; only a process still running after 15 s fails.
  ASSERT_TRUE(exporter->Wait(15s).has_value()) << out();
  EXPECT_TRUE(Has(out(), "HTTP server: https; basic auth (1 user), /health open")) << out();
  // Neither the configured hash nor the password the requests carried may appear in the output.
  EXPECT_FALSE(Has(out(), hash_)) << out();
  EXPECT_FALSE(Has(out(), kPassword)) << out();
}

// Runs every bad web section twice, with --check-config and as a normal start, and expects the
// same status and reason from both.
TEST_F(WebProtection, CheckAndStartRefuseABadWebSection) {
  const int port = FreePort();
  const std::string fifo = dir_.File("pki/fifo.crt");
  // Opening a FIFO for reading blocks until a writer comes, and none does here. An exporter that
  // simply opened the file would hang and run into the 5 s limit below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each reason names the full key, and the file where one is at fault, so a refusal for some
  // other cause does not pass.
  const struct {
    const char* name;
    std::string web;
    std::string reason;
  } cases[] = {
      {"key of another certificate",
       fmt::format("  tls_server_config: {{cert_file: {}, key_file: {}}}\n", pki_.server_cert(),
                   pki_.other_key()),
       fmt::format("LoadConfig web.tls_server_config.key_file: {} is not the key of cert_file {}",
                   pki_.other_key(), pki_.server_cert())},
      {"FIFO as certificate",
       fmt::format("  tls_server_config: {{cert_file: {}, key_file: {}}}\n", fifo,
                   pki_.server_key()),
       fmt::format("LoadConfig web.tls_server_config.cert_file: {} is not a regular file", fifo)},
      {"unknown client_auth_type",
       fmt::format("  tls_server_config: {{cert_file: {}, key_file: {}, client_ca_file: {}, "
                   "client_auth_type: VerifyAlways}}\n",
                   pki_.server_cert(), pki_.server_key(), pki_.ca_cert()),
       "LoadConfig web.tls_server_config.client_auth_type: \"VerifyAlways\" is none of"},
      {"password in the clear", fmt::format("  basic_auth_users: {{prometheus: {}}}\n", kPassword),
       "LoadConfig web.basic_auth_users.prometheus: the value is not a bcrypt hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("run/configs/product.yml", Conf(port, c.web));
    for (const bool check : {true, false}) {
      ProcessOptions o;
      o.argv = {BinaryPath("obv-exporter")};
      if (check) o.argv.push_back("--check-config");
      o.cwd = dir_.File("run");
      // Keeps these variables of the caller's environment from affecting the result.
      o.unset_env = {"OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK"};
      o.output_path = dir_.File(check ? "run/check.out" : "run/start.out");
      // Output is appended and the names repeat from case to case, so an old file could supply the
      // expected reason.
      std::filesystem::remove(o.output_path);
      auto proc = Process::Start(o);
      const auto status = proc->Wait(5s);
      // A run past the limit is killed first, and the assertion then reports what it had written.
      if (!status) proc->Signal(SIGKILL);
      ASSERT_TRUE(status.has_value()) << proc->Output();
      // Tells a refusal from a crash: death by SIGSEGV, signal 11, would give 139.
      EXPECT_EQ(*status, 255) << proc->Output();
      EXPECT_TRUE(Has(proc->Output(), c.reason)) << proc->Output();
      EXPECT_FALSE(Has(proc->Output(), kPassword)) << proc->Output();
      // The refusal must come before the HTTP server is started.
      EXPECT_FALSE(Has(proc->Output(), "Starting HTTP server")) << proc->Output();
    }
  }
}

}  // namespace
}  // namespace obv::it
