/*
 * Carries the exporter process from start to orderly stop. Run finds and loads the configuration,
 * sets up the logger, loads every credential's settings, starts one thread per collector of this
 * shard and then serves HTTP on the calling thread. A separate stop routine waits for the signal,
 * ends the collectors through the shared stop source, waits on their latch and only then closes
 * the server, which lets Run join the threads and return. Failures on the way either return 0 or
 * leave at once through ExitNow.
 */
#include "exporter/app.h"

#include <fmt/ranges.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "exporter/exit_report.h"
#include "exporter/http_endpoints.h"
#include "exporter/http_server.h"
#include "exporter/selfmon_push.h"
#include "exporter/status_page.h"
#include "exporter/stop_signals.h"
#include "exporter/web_access.h"
#include "logs/log.h"
#include "metrics/collector/collector.h"
#include "metrics/metrics_loader/collector_config.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_yaml.h"
#include "utils/config/deployment_profile.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/selfmon/registry.h"
#include "utils/shard/shard.h"
#include "utils/tools/helpers.h"
#include "utils/version/version.h"

namespace obv::exporter {
namespace {

// Messages before the logger exists go to standard output as they stand.
void Stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// _Exit runs no destructors and no atexit handlers, hence the flushes by hand. It also means that
// the ExitReport in Run does not report when the process leaves this way.
[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

// The external path is tried only when the local one cannot be read by stat. Each failed try adds
// a message to misses, so a result can hold both a path and a miss; an empty path means that both
// failed.
ConfSearch LocateConfFile() {
  ConfSearch found;
  struct stat st {};
  if (::stat(kLocalConf, &st) == 0) {
    found.path = kLocalConf;
    return found;
  }
  found.misses.push_back(fmt::format("load local conf fail path:{}, err:stat {}: {}", kLocalConf,
                                     kLocalConf, std::strerror(errno)));
  if (::stat(kExternalConf, &st) == 0) {
    found.path = kExternalConf;
    return found;
  }
  found.misses.push_back(fmt::format("load external conf fail path:{}, err:stat {}: {}",
                                     kExternalConf, kExternalConf, std::strerror(errno)));
  return found;
}

// The first element keeps the credential of the configuration itself, and each list entry adds a
// full copy with its own credential: two entries give three configurations. The result is
// therefore not empty, which the front() calls in Run rely on.
std::vector<config::ObvConf> BuildConfs(const config::ObvConf& conf) {
  std::vector<config::ObvConf> confs{conf};
  for (const auto& cred : conf.credential_list) {
    confs.push_back(conf);
    confs.back().credential = cred;
  }
  return confs;
}

int Run(const std::vector<std::string>& args, const ProcessHooks& hooks,
        http::Transport& transport) {
  // Stop signals are taken by one thread from here on; every thread inherits the mask.
  StopSignals signals;

  const ConfSearch search = LocateConfFile();
  for (const auto& miss : search.misses) Stdout(miss);
  const std::string& conf_path = search.path;
  if (conf_path.empty()) {
    Stdout("Fatal no conf file and will exit");
    return 0;
  }
  bool unsafe = false;
  auto simple = config::LoadConfigSimple(conf_path, true, &unsafe);
  // The loader's flag separates two outcomes: a failure with it set ends the process with status
  // 255, any other load failure returns 0 from Run.
  if (!simple && unsafe) {
    Stdout(fmt::format("load config path:[{}] err:[{}]\n", conf_path,
                       tools::StringfyError(simple.error())));
    ExitNow(255);
  }
  if (!simple) {
    Stdout(fmt::format("Fatal load conf file fail err:{}", simple.error()));
    return 0;
  }
  config::ObvConf conf = std::move(*simple);
  if (conf.serverconf.log_dest == 0) conf.serverconf.log_dest = logs::kDestStdout;

  // The process's stop: requested once by the stop routine, seen by every wait of every task.
  std::stop_source stop;
  Runtime rt;
  rt.stop = stop.get_token();
  auto logger = logs::InitLogger(conf.serverconf.log_dir, conf.serverconf.log_dest,
                                 conf.serverconf.log_level);
  // Initialisation can fail in two ways: with a message and an exit status of its own, or by
  // yielding a null logger, which is handled below with status 125. After both checks rt.log() can
  // be used.
  if (auto* failure = std::get_if<logs::InitFailure>(&logger)) {
    Stdout(failure->message);
    ExitNow(failure->exit_status);
  }
  rt.Logger = std::get<std::shared_ptr<logs::Logger>>(logger);
  if (!rt.Logger) {
    Stdout(fmt::format("Fatal init logger fail conf log destination:{}, log directory:{}",
                       conf.serverconf.log_dest, conf.serverconf.log_dir));
    ExitNow(125);
  }
  auto& log = rt.log();

  auto profile = config::LoadDeploymentProfile(conf.cloud.profile);
  if (!profile) {
    log.Error("load deployment profile path:[{}] err:[{}]", conf.cloud.profile,
              tools::StringfyError(profile.error()));
    ExitNow(255);
  }
  const std::shared_ptr<const config::DeploymentProfile> tables = *profile;
  const edgx::EdgxCarriers carriers = edgx::CarriersOf(tables->edgx_isp);

  // From here on the exit report runs whenever the main routine ends.
  ReportUnexpectedFaults(rt, args);
  // Declared first in the block below, so its destructor runs last there, after the server and the
  // stop routine are gone but while registry and collectors still exist. Fault reporting is
  // switched off only after failInfo has run.
  struct ExitReport {
    const Runtime& rt;
    const std::vector<std::string>& args;
    ~ExitReport() {
      failInfo(rt, args);
      StopReportingFaults();
    }
  };

  // The self-metrics: outlive the collectors and the HTTP server.
  selfmon::Registry registry(std::string(Version()), std::string(Revision()), *rt.clock);
  std::vector<std::unique_ptr<metrics::Collector>> collectors;
  std::vector<std::jthread> collector_threads;
  {
    ExitReport report{rt, args};
    // Every credential's configuration is loaded (a refused one refuses the start of every
    // replica alike); this replica runs the collectors of its shard.
    std::vector<config::ObvConf> confs;
    try {
      confs = BuildConfs(conf);
    } catch (const std::exception& e) {
      log.Error("load config path:[{}] err:[{}]", conf_path, tools::OneLine(e.what()));
      ExitNow(255);
    }
    std::vector<metrics::CollectorConfig> loaded_confs;
    for (const auto& c : confs) {
      auto loaded = metrics::LoadConfig(c, rt, *tables);
      if (!loaded) {
        log.Error("load config path:[{}] err:[{}]", conf_path,
                  tools::StringfyError(loaded.error()));
        ExitNow(255);
      }
      loaded_confs.push_back(std::move(*loaded));
    }
    auto sharding = shard::Resolve(conf.serverconf.shard, shard::FromProcess());
    if (!sharding) {
      log.Error("load config path:[{}] err:[shard: {}]", conf_path, sharding.error());
      ExitNow(255);
    }
    // The HTTP server's TLS files, checked with the configuration and read again here.
    auto tls_files = web::LoadTlsFiles(loaded_confs.front().conf.web);
    if (!tls_files) {
      log.Error("load config path:[{}] err:[{}]", conf_path,
                tools::StringfyError(tls_files.error()));
      ExitNow(255);
    }
    // Loaded: from here a stop signal asks for the orderly stop.
    signals.Loaded();
    // A copy, not a reference: the loop below moves the loaded configurations into the collectors,
    // and the port, web and self-metrics settings are still needed after that.
    const config::ObvConf first = loaded_confs.front().conf;
    const std::string port = first.serverconf.port;
    std::vector<std::string> accounts;
    for (auto& loaded : loaded_confs) {
      const auto& cred = loaded.conf.credential;
      if (!shard::Runs(*sharding, cred.user_id, cred.access_key)) continue;
      accounts.push_back(cred.user_id);
      // The resolved shard replaces the configured one. This, like the use of cred above, has to
      // come before the move, since cred refers into loaded.
      loaded.conf.serverconf.shard = {sharding->index, sharding->count};
      collectors.push_back(std::make_unique<metrics::Collector>(std::move(loaded), rt, tables,
                                                                carriers, transport, &registry));
    }
    // The last argument tells the registry that this replica has no collector to run, which can
    // happen when no credential falls to its shard.
    registry.SetShard(sharding->index, sharding->count, collectors.empty());
    if (sharding->Sharded()) {
      log.Info("shard index:{}, count:{} ({}) runs {} of {} credentials, accounts:[{}]",
               sharding->index, sharding->count, sharding->source, collectors.size(),
               loaded_confs.size(), fmt::join(accounts, " "));
    }

    // Each collector counts down when it has ended; the stop routine waits for all of them.
    std::latch collectors_done(static_cast<std::ptrdiff_t>(collectors.size()));
    for (const auto& collector : collectors) {
      // The thread gets a plain pointer; ownership stays in collectors, which must not be changed
      // while the threads run.
      collector_threads.emplace_back([collector = collector.get(), &collectors_done] {
        pthread_setname_np(pthread_self(), "collector");
        collector->FetchMetricLast();
        collectors_done.count_down();
      });
    }

    Endpoints endpoints(stop.get_token());
    if (hooks.register_debug) hooks.register_debug(endpoints);
    RegisterSelfEndpoints(endpoints, registry);
    int port_number = 0;
    try {
      port_number = std::stoi(port);
    } catch (...) {
      // Text that is no number becomes -1, which the range check before Serve turns into a listen
      // error instead of an exception here.
      port_number = -1;
    }
    HttpServerOptions server_options;
    server_options.port = port_number;
    server_options.host = first.serverconf.listen_address;
    if (*tls_files) server_options.tls = ServerTls(**tls_files);
    HttpRouter router = endpoints.Router();
    // The guard wraps the whole router, so the debug and self-metrics endpoints registered above
    // ask for a password too; health_without_auth is passed on for the exception.
    if (!first.web.basic_auth_users.empty()) {
      router = GuardWithBasicAuth(std::move(router),
                                  std::make_shared<web::BasicAuthUsers>(first.web.basic_auth_users),
                                  first.web.health_without_auth);
    }
    if (first.web.Configured()) log.Info("HTTP server: {}", DescribeProtection(first.web));
    HttpServer server(server_options, std::move(router));

    // The self-metrics push, when asked for: to the receiver of the first configuration.
    std::jthread selfmon_push;
    // Switched off is expressed as an error, so the single test below covers both that case and a
    // client that could not be made. Either way the exporter runs on without the push.
    auto push_client = first.selfmon.enabled
                           ? metrics_sender::NewReceiverClient(first, rt, transport)
                           : Result<metrics_writer::MetricWriterClient>(
                                 std::unexpected(Error("selfmon push off")));
    if (push_client) {
      push_client->track = &registry.receiver();
      // The thread uses first, push_client and registry by reference, so it is joined before the
      // block ends.
      selfmon_push = std::jthread([&] {
        pthread_setname_np(pthread_self(), "selfmon");
        RunSelfmonPush(registry, first.selfmon, *push_client, rt);
      });
    }

    std::atomic<bool> shutdown_requested{false};
    std::promise<void> stop_finished;
    // The order is the point: the stop request goes out first, then all collectors are awaited,
    // and only then is the server closed, so HTTP is still served while they finish.
    std::jthread stop_routine([&] {
      pthread_setname_np(pthread_self(), "stop");
      log.Info("----- wait for stop signal");
      signals.WaitForStop();
      log.Info("----- rcv stop siganl");
      log.Info("----- set stop flag");
      stop.request_stop();
      collectors_done.wait();
      log.Info("----- all routine stop done");

      log.Info("close signal caught");
      // Set before Stop, so that the main thread finds it true when Serve returns because of this
      // shutdown.
      shutdown_requested = true;
      if (!server.Stop(std::chrono::seconds(10))) {
        log.Error("shutdown server err:{}", "context deadline exceeded");
      } else {
        log.Info("shutdown server normal");
      }
      // Reached whether or not the server closed within the ten seconds; the main thread is
      // waiting for it.
      stop_finished.set_value();
    });

    log.Info("Starting HTTP server...");
    // A port outside 1 to 65535, such as 0, 70000 or the -1 from above, does not reach Serve; a
    // listen error for that address takes its place.
    const auto served =
        port_number > 0 && port_number <= 65535
            ? server.Serve()
            : std::expected<void, std::string>(std::unexpected(ListenError(
                  server_options.host.empty() ? ListenHost() : server_options.host, port_number)));
    if (shutdown_requested) {
      log.Info("Server closed under request");
    } else {
      log.Info("Server closed unexpected:{}",
               tools::OneLine(served ? "http: Server closed" : served.error()));
    }
    // Waits even when the server ended by itself or could not listen. The collectors then go on
    // working without HTTP until a stop signal lets the stop routine finish.
    stop_finished.get_future().wait();
    stop_routine.join();
    if (selfmon_push.joinable()) selfmon_push.join();
    // Joined inside the block because the threads refer to collectors_done, which ends with it,
    // while the vector of threads lives on outside.
    for (auto& t : collector_threads) t.join();
  }
  return 0;
}

}  // namespace obv::exporter
