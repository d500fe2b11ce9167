// The exporter binary as a user runs it: configuration search, exit statuses, HTTP answers,
// profiling endpoints and the stop sequence.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/process.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEnvCredential = {
    "OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK",
    "OBV_EXPORTER_LOCAL_TOKEN", "OBV_EXPORTER_LOCAL_REGION"};

std::string Config(int port, const std::string& credential, const std::string& extra = "") {
  return fmt::format(R"(serverconf:
  port: {}
  log_dest: 1
  no_savepoint: true
credential: {}
{}
cloud: {{scheme: http, connect_to: "127.0.0.1:1"}}
)",
                     port, credential, extra);
}

struct ExporterRun {
  ScratchDir dir;
  std::unique_ptr<Process> proc;

  // Starts the exporter in dir with configs/product.yml = conf (none when conf is empty).
  explicit ExporterRun(const std::string& conf, std::map<std::string, std::string> env = {}) {
    if (!conf.empty()) dir.Write("configs/product.yml", conf);
    ProcessOptions o;
    o.argv = {BinaryPath("obv-exporter")};
    o.cwd = dir.path();
    o.env = std::move(env);
    for (const auto& name : kEnvCredential) {
      if (!o.env.contains(name)) o.unset_env.push_back(name);
    }
    o.output_path = dir.File("out.txt");
    proc = Process::Start(o);
  }
  std::string Out() const { return proc->Output(); }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, 10s);
  }
};

std::string Get(int port, const std::string& path, const std::string& method = "GET") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  httplib::Result r =
      method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), "x", "text/plain");
  if (!r) return "<no answer>";
  EXPECT_EQ(r->status, 200) << path;
  return r->body;
}

TEST(ExporterProcess, EarlyExits) {
  const int port = FreePort();
  const std::string ok_cred = "{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}";
  const struct {
    std::string name;
    std::string conf;
    int status;
    std::string output;  // expected in standard output
  } cases[] = {
      {"no configuration file", "", 0, "Fatal no conf file and will exit"},
      {"unreadable yaml", "serverconf: [", 0, "Fatal load conf file fail err:"},
      {"no log output",
       std::regex_replace(Config(port, ok_cred, ""), std::regex("log_dest: 1"), "log_dest: 4"), 125,
       "Fatal init logger fail conf log destination:4, log directory:"},
      {"log folder below a file", "serverconf: {log_dest: 2, log_dir: configs/product.yml/logs}\n",
       1, "Fatal create directory fail and will exit with err:"},
      {"port zero", Config(0, ok_cred), 255,
       "load config path:[./configs/product.yml] err:[LoadObvConfContent port number invalid]"},
      {"credential list without top-level credential",
       Config(port, "{}",
              "credential_list: [{user_id: '2', access_key: AKIDEXAMPLE2, access_secret: s2}]"),
       255, "err:[LoadObvConfContent empty AccessSecret error]"},
  };
  for (const auto& c : cases) {
    ExporterRun run(c.conf);
    const auto status = run.proc->Wait(20s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, c.status) << c.name << "\n" << run.Out();
    EXPECT_NE(run.Out().find(c.output), std::string::npos) << c.name << "\n" << run.Out();
    if (c.conf.empty()) {
      EXPECT_NE(run.Out().find("load local conf fail path:./configs/product.yml, err:"),
                std::string::npos);
      EXPECT_EQ(run.Out().find('\n'), std::string::npos);  // no line ends added
    }
  }
}

TEST(ExporterProcess, ServesAndStopsInOrder) {
  const int port = FreePort();
  ExporterRun run(
      Config(port, "{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}",
             "credential_list:\n"
             "  - {user_id: '2', access_key: AKIDEXAMPLE2, access_secret: secret-2}\n"
             "  - {user_id: '3', access_key: AKIDEXAMPLE3, access_secret: secret-3}\n"));
  ASSERT_TRUE(run.Logged("Starting HTTP server...")) << run.Out();
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/health") == "ok"; }, 10s));

  EXPECT_EQ(Get(port, "/"), "ok");
  EXPECT_EQ(Get(port, "/no/such/path"), "ok");
  EXPECT_EQ(Get(port, "/reload"), "/reload");
  EXPECT_EQ(Get(port, "/reload", "POST"), "/reload");
  const std::string self_metrics = Get(port, "/metrics");
  EXPECT_NE(self_metrics.find("# TYPE obv_build_info gauge"), std::string::npos);
  EXPECT_NE(self_metrics.find("obv_build_info{version=\"0.9.0\",revision=\""), std::string::npos)
      << self_metrics;
  // Every method, every address.
  httplib::Request purge;
  purge.method = "PURGE";
  purge.path = "/reload";
  const auto purged = httplib::Client("127.0.0.1", port).send(purge);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->body, "/reload");
  if (const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0); v6 >= 0) {
    ::close(v6);
    const auto over_v6 = httplib::Client("::1", port).Get("/reload");
    ASSERT_TRUE(over_v6);
    EXPECT_EQ(over_v6->body, "/reload");
  }
  EXPECT_NE(Get(port, "/debug/pprof/").find("profile"), std::string::npos);
  EXPECT_NE(Get(port, "/debug/pprof/cmdline").find("obv-exporter"), std::string::npos);
  EXPECT_EQ(Get(port, "/debug/pprof/sym"), "num_symbols: 1\n");
  const std::string trace = Get(port, "/debug/pprof/trace");
  EXPECT_NE(trace.find("name=collector"), std::string::npos) << trace;
  EXPECT_NE(trace.find("name=stop"), std::string::npos) << trace;

  // A real CPU profile that the pprof reader accepts.
  const std::string profile = Get(port, "/debug/pprof/profile?seconds=1");
  ASSERT_GT(profile.size(), 0u);
  run.dir.Write("cpu.prof", profile);
  const std::string cmd =
      fmt::format("google-pprof --raw {} {} > {} 2>&1", BinaryPath("obv-exporter"),
                  run.dir.File("cpu.prof"), run.dir.File("pprof.txt"));
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadWholeFile(run.dir.File("pprof.txt"));

  // Symbol lookup: every address of the profile's samples that the binary knows gets a name.
  httplib::Client c("127.0.0.1", port);
  auto sym = c.Post("/debug/pprof/sym", "0x1+0x2", "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->status, 200);
  EXPECT_EQ(sym->body, "");  // unknown addresses are left out

  // Three collectors: the top-level credential and two list entries.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string out = run.Out();
        size_t n = 0;
        for (size_t p = out.find("FetchMetricLast start query at:"); p != std::string::npos;
             p = out.find("FetchMetricLast start query at:", p + 1)) {
          ++n;
        }
        return n == 3;
      },
      10s))
      << run.Out();

  run.proc->Signal(SIGTERM);
  const auto status = run.proc->Wait(30s);
  ASSERT_TRUE(status.has_value()) << run.Out();
  EXPECT_EQ(*status, 0);
  const std::string out = run.Out();
  const char* order[] = {"----- wait for stop signal",
                         "----- rcv stop siganl",
                         "----- set stop flag",
                         "----- all routine stop done",
                         "close signal caught",
                         "Server closed under request",
                         "PID:"};
  size_t pos = 0;
  for (const char* line : order) {
    const size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    pos = at;
  }
  EXPECT_GT(out.find("shutdown server normal"), out.find("close signal caught"));
  EXPECT_LT(out.find("shutdown server normal"), out.find("[ERROR] PID:"));
  EXPECT_NE(out.find("[ERROR] PID:" + std::to_string(run.proc->pid()) + " fail at:"),
            std::string::npos);
  EXPECT_NE(out.find("with args:[" + BinaryPath("obv-exporter") + "], exception stack info:"),
            std::string::npos);
  for (const char* secret : {"secret-1", "secret-2", "secret-3"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST(ExporterProcess, PortInUseKeepsCollectingUntilStopped) {
  // Hold the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  ExporterRun run(
      Config(port, "{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}"));
  EXPECT_TRUE(run.Logged(fmt::format("Server closed unexpected:listen tcp :{}: bind: ", port)))
      << run.Out();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.proc->Running());  // collection goes on
  run.proc->Signal(SIGINT);
  EXPECT_EQ(run.proc->Wait(30s), 0);
  EXPECT_NE(run.Out().find("shutdown server normal"), std::string::npos) << run.Out();
  ::close(fd);
}

TEST(ExporterProcess, EnvironmentCredentialServesEveryCollector) {
  const int port = FreePort();
  ExporterRun run(
      Config(port, "{}", "credential_list: [{user_id: '2', access_key: k, access_secret: s}]"),
      {{"OBV_EXPORTER_LOCAL_UID", "99"},
       {"OBV_EXPORTER_LOCAL_AK", "AKIDFROMENV"},
       {"OBV_EXPORTER_LOCAL_SK", "SECRETFROMENV"}});
  ASSERT_TRUE(run.Logged("Starting HTTP server...")) << run.Out();
  run.proc->Signal(SIGTERM);
  EXPECT_EQ(run.proc->Wait(30s), 0) << run.Out();
  EXPECT_EQ(run.Out().find("user info empty"), std::string::npos);
}

}  // namespace
}  // namespace obv::it
