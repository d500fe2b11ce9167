// Hostile configuration input, each as the configuration file and, where it applies, as the
// deployment profile (cloud.profile): --check-config and the start each refuse it with the
// reason, within 5 s and with status 255, never an abort or a hang. A start that blocks on a
// FIFO ends at once on SIGTERM or SIGINT.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/process.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrlPassword = "hostile-url-pass-1";

// A configuration a start would take, with extra lines in serverconf, in the product and at the
// top level.
struct Conf {
  std::string serverconf, product, top;
  int log_dest = 1;

  std::string Text() const {
    return fmt::format(R"(serverconf:
  port: 19
  log_dest: {}
  no_savepoint: true
{}credential: {{user_id: '1', access_key: AKIDEXAMPLE1, access_secret: secret-1}}
products: [{{namespace: nbx_vmk_dashboard, {}metric_info: [{{metric_list: [cpu_total]}}]}}]
{})",
                       log_dest, serverconf, product, top);
  }
};

// Each level names the one before ten times: a billion scalars once expanded.
std::string AliasBomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  return text;
}

// One scalar of 1 MiB named 100 times in the list under key.
std::string TextBomb(const std::string& key) {
  std::string text = "s: &s " + std::string(1 << 20, 'x') + "\n" + key + ": [";
  for (int i = 0; i < 100; ++i) text += i ? ", *s" : "*s";
  return text + "]\n";
}

using Maker = std::function<void(const std::string& path)>;

Maker Text(const std::string& text) {
  return [text](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
}

Maker Fifo() {
  return [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
}

Maker DevZero() {
  return [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink("/dev/zero", path);
  };
}

Maker FiftyMegabytes() {
  return [](const std::string& path) {
    Text("serverconf: {port: 1}\n")(path);
    std::filesystem::resize_file(path, 50'000'000);
  };
}

// A run's status and its two outputs in one text.
struct Combined {
  std::optional<int> status;
  std::string output;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Hostile {
  std::string name;
  Maker make;                       // creates the input at the path it is given
  std::string reason;               // the refusal names it
  Maker make_profile = nullptr;     // the same as cloud.profile, where it applies
  std::string profile_reason = "";  // empty: reason
};

TEST(HostileConfig, CheckAndStartRefuseEachWithItsReason) {
  const std::string url =
      fmt::format("ftp://writer:{}@receiver.example/api/v1/write", kUrlPassword);
  const Hostile cases[] = {
      {"alias bomb", Text(Conf{.top = AliasBomb()}.Text()),
       "yaml: line 12: more than 250000 nodes with the aliases expanded", Text(AliasBomb()),
       "profile: yaml: line 6: more than 250000 nodes with the aliases expanded"},
      {"text bomb", Text(Conf{.top = TextBomb("datatag")}.Text()),
       "yaml: line 8: more than 67108864 bytes of text with the aliases expanded (in datatag)",
       Text(TextBomb("default_region")),
       "profile: yaml: line 2: more than 67108864 bytes of text with the aliases expanded (in "
       "default_region)"},
      {"FIFO", Fifo(), "is not a regular file (a FIFO)", Fifo()},
      {"/dev/zero", DevZero(), "is not a regular file (a character device)", DevZero()},
      {"50 MB", FiftyMegabytes(), "is 50000000 bytes, more than the limit of 16777216 bytes",
       FiftyMegabytes()},
      {"duplicate keys", Text(Conf{.serverconf = "  log_dir: x\n  port: 1\n"}.Text()),
       "yaml: line 6: key \"port\" given twice in serverconf (first at line 2)",
       Text("default_region: a\nlists: {}\ndefault_region: b\n"),
       "profile: yaml: line 3: key \"default_region\" given twice (first at line 1)"},
      {"negative page size", Text(Conf{.serverconf = "  page_size: -5\n"}.Text()),
       "LoadConfig serverconf.page_size: -5 is negative"},
      {"negative api budget", Text(Conf{.serverconf = "  api_budget: -1\n"}.Text()),
       "LoadConfig serverconf.api_budget: -1 is not a number of requests per second"},
      {"negative period", Text(Conf{.product = "period: '-60', "}.Text()),
       "LoadConfig products[0].period: \"-60\" is not a positive number of seconds"},
      {"bad no_proxy", Text(Conf{.serverconf = "  no_proxy: 'ok.example,*.corp,[bad'\n"}.Text()),
       "LoadConfig serverconf.no_proxy: entry \"[bad\" is neither a host pattern nor a regular "
       "expression"},
      {"bad receiver URL", Text(Conf{.top = "remote_prom: {endpoint: '" + url + "'}\n"}.Text()),
       "LoadConfig remote_prom.endpoint: \"ftp://writer:******@receiver.example/api/v1/write\" is "
       "not an absolute http or https URL"},
  };
  for (const auto& c : cases) {
    for (const bool as_profile : {false, true}) {
      if (as_profile && !c.make_profile) continue;
      const std::string& reason =
          as_profile && !c.profile_reason.empty() ? c.profile_reason : c.reason;
      SCOPED_TRACE(c.name + (as_profile ? " as cloud.profile" : " as the configuration"));
      ScratchDir dir;
      const std::string conf = dir.File("run/configs/product.yml");
      const std::string profile = dir.File("profile.yml");
      if (as_profile) {
        c.make_profile(profile);
        Text(Conf{.top = fmt::format("cloud: {{profile: '{}'}}\n", profile)}.Text())(conf);
      } else {
        c.make(conf);
      }

      const ExporterRun check_run = RunExporter(dir, {"--check-config", "configs/product.yml"}, 5s);
      const Combined check{check_run.status, check_run.out + check_run.err};
      ASSERT_TRUE(check.status.has_value()) << "--check-config still running\n" << check.output;
      EXPECT_EQ(*check.status, 255) << check.output;
      EXPECT_TRUE(Has(check.output, "refused: ")) << check.output;
      EXPECT_TRUE(Has(check.output, reason)) << check.output;
      EXPECT_FALSE(Has(check.output, kUrlPassword)) << check.output;

      const ExporterRun start_run = RunExporter(dir, {}, 5s);
      const Combined start{start_run.status, start_run.out + start_run.err};
      ASSERT_TRUE(start.status.has_value()) << "the start still running\n" << start.output;
      EXPECT_EQ(*start.status, 255) << start.output;
      EXPECT_TRUE(Has(start.output, as_profile
                                        ? "load deployment profile path:[" + profile + "] err:["
                                        : "load config path:[./configs/product.yml] err:["))
          << start.output;
      EXPECT_TRUE(Has(start.output, reason)) << start.output;
      EXPECT_FALSE(Has(start.output, kUrlPassword)) << start.output;
      EXPECT_FALSE(Has(start.output, "Starting HTTP server")) << start.output;
    }
  }
}

// The log file's name for a local time, as the logger builds it.
std::string LogFileName(std::time_t at) {
  std::tm tm{};
  localtime_r(&at, &tm);
  return fmt::format("obv.log.{:04}-{:02}-{:02}_{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour);
}

TEST(HostileConfig, StopSignalEndsAStartBlockedOnAFifo) {
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    Text(Conf{.serverconf = "  log_dir: logs\n", .log_dest = 3}.Text())(
        dir.File("run/configs/product.yml"));
    // The log file is a FIFO without reader: opening it for writing waits (this hour's name and
    // the next one's, should the hour turn).
    const std::time_t now = std::time(nullptr);
    for (const std::time_t at : {now, now + 3600}) Fifo()(dir.File("run/logs/" + LogFileName(at)));

    ProcessOptions o;
    o.argv = {BinaryPath("obv-exporter")};
    o.cwd = dir.File("run");
    o.output_path = dir.File("run/out.txt");
    auto proc = Process::Start(o);
    std::this_thread::sleep_for(1s);
    if (!proc->Running()) {
      GTEST_SKIP() << "the start did not wait on the FIFO log file:\n" << proc->Output();
    }
    proc->Signal(s.sig);
    const auto status = proc->Wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after " << s.name;
    EXPECT_EQ(*status, 128 + s.sig) << proc->Output();
    EXPECT_TRUE(Has(proc->Output(),
                    fmt::format("Fatal stop signal {} received while loading the configuration, "
                                "exit with status {}\n",
                                s.name, 128 + s.sig)))
        << proc->Output();
  }
}

}  // namespace
}  // namespace obv::it
