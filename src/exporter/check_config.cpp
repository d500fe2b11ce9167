/*
 * Takes one configuration through the checks a start makes and prints what each collector would
 * do. CheckConfig wraps Check and turns an exception into a refusal. Check finds and loads the
 * file, then judges log output, deployment profile and sharding, and ends at the first of these
 * that fails. After that it walks the collectors from BuildConfs, where a refusal or a failed
 * probe is only counted, so the later ones are still reported. The two counters decide the exit
 * status. The report goes to out, reasons go to err, and credentials are printed from a masked
 * copy.
 */
#include "exporter/check_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "exporter/app.h"
#include "exporter/web_access.h"
#include "metrics/metricmetainfo/metric_meta_refresh.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "sdk/errors/string_to_sign.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_secrets.h"
#include "utils/namespace/catalogue.h"
#include "utils/shard/shard.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_ci.h"

namespace obv::exporter {
namespace {

// The separator goes in only once out holds text, so with "," the items {"a", "b"} give "a,b",
// while an empty first item leaves no separator behind: {"", "b"} gives "b". An empty list gives
// an empty text.
std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Why a start could not open its log output, as InitLogger would fail; nullopt when it can.
// Creates nothing: the folder is judged by the nearest part of its path that exists.
std::optional<std::string> LogOutputProblem(const config::ObvServerconf& s) {
  // Zero stands for standard output alone; the message below still shows the number as configured.
  const uint32_t dest = s.log_dest == 0 ? logs::kDestStdout : s.log_dest;
  // Destinations are bits and may be combined. One known bit is enough to pass, whatever other
  // bits are set.
  if ((dest & (logs::kDestStdout | logs::kDestFile)) == 0)
    return fmt::format("log_dest {} selects no log output (a start exits with 125)", s.log_dest);
  // Without file output the folder plays no part, so log_dir is not looked at.
  if ((dest & logs::kDestFile) == 0) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path dir = s.log_dir.empty() ? fs::path(".") : fs::path(s.log_dir);
  fs::path existing = dir;
  std::error_code ec;
  // Climbs until something exists. With only "logs" present, "logs/a/b" goes to "logs/a" and then
  // "logs"; with nothing present, "x/y" goes to "x" and then ".".
  while (!fs::exists(existing, ec)) {
    const fs::path parent = existing.parent_path();
    // The parent of a one-part relative path is empty and the root is its own parent. Both become
    // ".", without which the climb would not end.
    existing = parent.empty() || parent == existing ? fs::path(".") : parent;
    if (existing == ".") break;
  }
  // A plain file in the middle of the path is caught here, since no folder can be made below it.
  if (!fs::is_directory(existing, ec))
    return fmt::format("log folder {} cannot be created: {} is not a folder (a start exits with 1)",
                       dir.string(), existing.string());
  // Making an entry in a folder takes write and search permission together, so both are asked for
  // at once.
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return fmt::format("log folder {}: {} is not writable: {} (a start exits with 1)", dir.string(),
                       existing.string(), std::strerror(errno));
  return std::nullopt;
}

// The period and statistics a metric group is pulled with, as far as the configuration says.
std::string PullSettings(const config::ObvMetricDimension& group, const std::string& ns) {
  // The configured number only gets its unit here: "60" prints as "60s".
  const std::string period =
      group.period.empty() ? "from the metric catalogue" : group.period + "s";
  std::string stats = Joined(group.FmtStatistics, ",");
  // A namespace without statistics says "none", so that an empty list is not taken for a choice
  // left to the catalogue.
  if (stats.empty()) stats = nmsp::FactsOf(ns).noStatistics ? "none" : "from the metric catalogue";
  return fmt::format("period {}, statistics {}", period, stats);
}

// What one loaded collector would do; raw is its configuration before the loader (for what the
// loader dropped). Prints only from the masked configuration.
void PrintCollector(std::ostream& out, const config::ObvConf& raw, const config::ObvConf& loaded,
                    bool env_credential) {
  // Account, key, receiver and product lines below are read from this copy; raw serves only for
  // the period warning.
  const config::ObvConf masked = config::MaskSecrets(loaded);
  const auto& c = masked.credential;
  out << "  account: " << (c.user_id.empty() ? "(no user_id)" : c.user_id) << "\n";
  if (env_credential) out << "  credential: from OBV_EXPORTER_LOCAL_* (replaces the file's)\n";
  out << "  access key id: " << c.access_key << " (secret " << c.access_secret;
  if (!c.sts_token.empty()) out << ", security token " << c.sts_token;
  out << ")\n";
  out << "  region: " << c.region << "\n";
  if (c.user_id.empty()) out << "  warning: user_id is empty: this collector would pull nothing\n";

  const auto& rp = masked.remote_prom;
  out << "  receiver: " << (rp.endpoint.empty() ? "(remote_prom.endpoint is empty)" : rp.endpoint);
  if (!rp.basic_auth.username.empty() || !rp.basic_auth.password.empty()) {
    out << ", basic auth user " << rp.basic_auth.username;
    if (!rp.basic_auth.password.empty()) out << " (password " << rp.basic_auth.password << ")";
  }
  out << "\n";

  if (masked.products.empty()) {
    out << "  products: none (nothing would be pulled)\n";
    // The receiver and the account are already printed at this point, so a collector without
    // products still shows both.
    return;
  }
  out << "  products:\n";
  for (size_t i = 0; i < masked.products.size(); ++i) {
    const auto& p = masked.products[i];
    const auto& facts = nmsp::FactsOf(p.namespace_);
    out << "    " << p.namespace_ << "\n";
    for (size_t j = 0; j < p.metric_info.size(); ++j) {
      const auto& group = p.metric_info[j];
      const std::string settings = PullSettings(group, p.namespace_);
      for (const auto& metric : group.metric_list) {
        // The skip is decided per metric, so one group can list skipped metrics next to pulled
        // ones; settings is shared by the whole group.
        out << "      " << metric << ": "
            << (facts.Skips(metric) ? "skipped (never pulled for this namespace)" : settings)
            << "\n";
      }
      // Loaded and raw groups are paired by position, so the warning is right only while the
      // loader keeps their order. The bounds test covers a loaded list longer than the raw one.
      if (i < raw.products.size() && j < raw.products[i].metric_info.size()) {
        const auto& raw_group = raw.products[i].metric_info[j];
        // The group's own period wins over the product's. With an empty group period and "1m" on
        // the product, raw_period is "1m"; if the loaded group has no period, the warning quotes
        // "1m".
        const std::string& raw_period =
            raw_group.period.empty() ? raw.products[i].period : raw_group.period;
        if (group.period.empty() && !raw_period.empty()) {
          out << "      warning: period \"" << raw_period
              << "\" is not a whole number of seconds: chosen from the metric catalogue\n";
        }
      }
    }
  }
}

// A server error's message without the string to sign that a signature error quotes.
std::string ServerMessage(const sdk::errors::ServerError& e) {
  std::string_view message = e.Message();
  // The text is cut where the marker begins, so the marker and what follows it stay out of the
  // report.
  if (const size_t at = message.find(sdk::errors::ServerStringToSignMarker);
      at != std::string_view::npos) {
    message = message.substr(0, at);
  }
  // The cut can leave blanks and line ends at the end; they go before OneLine makes one line of
  // the rest.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  return tools::OneLine(message);
}

// The last test is by prefix, so that codes with a suffix match too, such as
// InvalidAccessKeyId.NotFound.
bool IsKeyOrSecretCode(std::string_view code) {
  return code == sdk::errors::SignatureDostNotMatchErrorCode ||
         code == sdk::errors::IncompleteSignatureErrorCode ||
         code.starts_with("InvalidAccessKeyId");
}

}  // namespace

// The order of the tests decides the wording: throttling first, then the error code, then the HTTP
// status. A throttled answer with status 503 is therefore reported as throttled and not as a
// failed service.
std::string DescribeCallFailure(const sdk::errors::SdkError& error) {
  if (const auto* s = error.AsServerError()) {
    const std::string& code = s->ErrorCode();
    const std::string detail = fmt::format("{}: {}", code, ServerMessage(*s));
    if (error.Throttled()) return "throttled: " + detail;
    if (IsKeyOrSecretCode(code)) return "access key or secret rejected: " + detail;
    if (code.find("SecurityToken") != std::string::npos)
      return "security token rejected: " + detail;
    if (code.starts_with("InvalidTimeStamp"))
      return "request time rejected (is the clock right?): " + detail;
    // Reached only by codes not named above: status 503 reads "cloud service failed: HTTP 503",
    // status 403 reads "refused: HTTP 403".
    if (s->HttpStatus() >= 500)
      return fmt::format("cloud service failed: HTTP {} {}", s->HttpStatus(), detail);
    return fmt::format("refused: HTTP {} {}", s->HttpStatus(), detail);
  }
  if (const auto* c = error.AsClientError()) {
    // An origin error is the cause beneath the client error, so it is shown in place of the
    // client's own text.
    if (c->OriginError()) return "unreachable: " + tools::OneLine(*c->OriginError());
    return "failed: " + tools::OneLine(c->Error());
  }
  // A plain error: the transport's failure as it came, or a setting the client cannot use.
  return "unreachable: " + tools::OneLine(error.Message());
}

// The result is ok only when the answer is a JSON object with a whole number as TotalCount. The
// HTTP status is not tested here; it appears in the text of an unexpected answer.
ProbeOutcome ProbeCredential(const metrics::CollectorConfig& loaded, const Runtime& rt,
                             http::Transport& transport) {
  const metrics::ServiceEndpoint endpoint(loaded.conf.serverconf.service_endpoint);
  const metrics::CloudClients clients(loaded.conf, endpoint, transport, rt);
  auto client = clients.buildClient(false);
  if (!client) return {false, "no client: " + tools::StringfyError(client.error())};
  auto req = metrics::MetricMetaListRequest(**client, "1", 1);
  auto answer = (*client)->ProcessCommonRequest(req);
  if (!answer) return {false, DescribeCallFailure(answer.error())};
  const std::string& body = answer->GetHttpContentString();
  try {
    const auto j = nlohmann::json::parse(body);
    const auto* total = j.is_object() ? tools::FindCI(j, "TotalCount") : nullptr;
    // A count sent as text, such as "12", does not pass. It falls through to the unexpected answer
    // below, as does a body that is not JSON, whose parse exception is swallowed.
    if (total != nullptr && total->is_number_integer()) {
      return {true, fmt::format("ok ({} metrics in the catalogue)", total->get<int64_t>())};
    }
  } catch (const nlohmann::json::exception&) {
  }
  return {false, fmt::format("unexpected answer (HTTP {}): {}", answer->GetHttpStatus(),
                             tools::Excerpt(body))};
}

namespace {

int Check(const CliOptions& options, std::ostream& out, std::ostream& err, const Runtime& rt,
          http::Transport& transport) {
  // Returns the exit status so that a caller can write the reason and leave in one statement. The
  // collector loop ignores the value and goes on.
  const auto refuse = [&](const std::string& reason) {
    err << "refused: " << reason << "\n";
    err.flush();
    return kCheckRefusedExit;
  };

  std::string path = options.conf_path;
  // The search runs only when no file was named; a named file goes to the loader as it is.
  if (path.empty()) {
    const ConfSearch search = LocateConfFile();
    if (search.path.empty())
      return refuse(fmt::format("no configuration file ({})", Joined(search.misses, "; ")));
    path = search.path;
  }
  out << "configuration: " << path << "\n";
  auto simple = config::LoadConfigSimple(path, true);
  if (!simple) return refuse(tools::StringfyError(simple.error()));
  const config::ObvConf& conf = *simple;

  if (auto problem = LogOutputProblem(conf.serverconf)) return refuse(*problem);

  out << "deployment profile: " << (conf.cloud.profile.empty() ? "built-in" : conf.cloud.profile)
      << "\n";
  if (conf.web.Configured()) out << "HTTP server: " << DescribeProtection(conf.web) << "\n";
  auto profile = config::LoadDeploymentProfile(conf.cloud.profile);
  if (!profile) {
    return refuse(fmt::format("deployment profile {}: {}", conf.cloud.profile,
                              tools::StringfyError(profile.error())));
  }
  // A reference into what profile holds, so profile has to stay in scope for the whole loop below.
  const config::DeploymentProfile& tables = **profile;
  // Read once for all collectors: a complete credential in the environment marks each printed
  // block as replaced.
  const bool env_credential =
      config::ReadAkInfoFromEnv(config::DefaultRegion(conf, tables)).complete;

  auto sharding = shard::Resolve(conf.serverconf.shard, shard::FromProcess());
  if (!sharding) return refuse("shard: " + sharding.error().text());
  if (sharding->Sharded()) {
    out << fmt::format("shard: index {} of {} ({}); only its collectors are shown\n",
                       sharding->index, sharding->count, sharding->source);
  }

  const std::vector<config::ObvConf> confs = BuildConfs(conf);
  size_t refused = 0, probes_failed = 0, shown = 0;
  for (size_t i = 0; i < confs.size(); ++i) {
    // Index 0 is the main credential, so list entries are shifted by one: i = 1 prints "collector
    // 2 (credential_list[0])".
    const std::string name = i == 0 ? "credential" : fmt::format("credential_list[{}]", i - 1);
    auto loaded = metrics::LoadConfig(confs[i], rt, tables);
    if (!loaded) {
      // A refusal stops every replica's start, whichever shard the credential falls to.
      const std::string reason = tools::StringfyError(loaded.error());
      const std::string& uid = confs[i].credential.user_id;
      out << fmt::format("collector {} ({})\n", i + 1, name);
      out << "  account: " << (uid.empty() ? "(no user_id)" : uid) << "\n";
      out << "  refused: " << reason << "\n";
      refuse(fmt::format("collector {} ({}): {}", i + 1, name, reason));
      ++refused;
      continue;
    }
    const auto& cred = loaded->conf.credential;
    // The shard is chosen by the loaded credential, because the environment may have replaced the
    // one in the file.
    if (!shard::Runs(*sharding, cred.user_id, cred.access_key)) continue;
    // Counts only loaded collectors of this shard. The printed numbers still come from i, so they
    // can have gaps under sharding.
    ++shown;
    out << fmt::format("collector {} ({})\n", i + 1, name);
    PrintCollector(out, confs[i], loaded->conf, env_credential);
    if (options.probe) {
      const ProbeOutcome probe = ProbeCredential(*loaded, rt, transport);
      out << "  probe: " << probe.text << "\n";
      if (!probe.ok) {
        // A failed probe is written to both streams, so err alone names each reason for the exit
        // status.
        err << fmt::format("probe failed: collector {} ({}): {}\n", i + 1, name, probe.text);
        ++probes_failed;
      }
    }
  }
  out.flush();
  err.flush();
  if (refused > 0 || probes_failed > 0) return kCheckRefusedExit;
  // With sharding, shown can be 0. The line then reads "0 collectors would start" and the status
  // is still 0.
  out << fmt::format("configuration ok: {} collector{} would start", shown, shown == 1 ? "" : "s");
  if (sharding->Sharded()) out << fmt::format(" in this shard ({} in all)", confs.size());
  out << (options.probe ? ", every probe passed\n" : "\n");
  out.flush();
  return 0;
}

}  // namespace

int CheckConfig(const CliOptions& options, std::ostream& out, std::ostream& err, const Runtime& rt,
                http::Transport& transport) {
  try {
    return Check(options, out, err, rt, transport);
  } catch (const std::exception& e) {
    // What was reported before the exception goes out first, so the reason follows it when both
    // streams share a terminal.
    out.flush();
    err << "refused: " << tools::OneLine(e.what()) << "\n";
    err.flush();
    return kCheckRefusedExit;
  }
}

}  // namespace obv::exporter
