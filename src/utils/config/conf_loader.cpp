/*
 * Loads the exporter's configuration from a path or from text and makes it ready for use.
 * LoadObvConf reads the file and hands the text to LoadObvConfContent, which parses it and passes
 * the result to CompleteObvConf for environment credentials, defaults and validation.
 * LoadConfigSimple stops after parsing, so its result has neither defaults nor checks applied
 * here. Failures come back as results, and the full path also logs many of them.
 */
#include "utils/config/conf_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "utils/config/conf_input.h"
#include "utils/config/conf_secrets.h"
#include "utils/config/conf_yaml.h"
#include "utils/config/deployment_profile.h"
#include "utils/namespace/catalogue.h"
#include "utils/tools/helpers.h"
#include "utils/tools/parse_int.h"

namespace obv::config {

std::string ResourceTypeOf(const std::string& namespace_name) {
  return std::string(nmsp::FactsOf(namespace_name).resourceType);
}

bool HasResourceTypeRow(const std::string& namespace_name) {
  return nmsp::FactsOf(namespace_name).tagged;
}

// The configuration wins over the profile; the result is empty when neither names a region.
std::string DefaultRegion(const ObvConf& conf, const DeploymentProfile& profile) {
  if (!conf.cloud.default_region.empty()) return conf.cloud.default_region;
  return profile.default_region;
}

// Unset variables read as empty. Only the user id and the two keys decide completeness: a key of 9
// characters makes the set incomplete, one of 10 is enough. Token and region are optional.
EnvCredential ReadAkInfoFromEnv(const std::string& default_region) {
  const auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  EnvCredential c;
  c.user_id = get("OBV_EXPORTER_LOCAL_UID");
  c.access_key = get("OBV_EXPORTER_LOCAL_AK");
  c.access_secret = get("OBV_EXPORTER_LOCAL_SK");
  c.token = get("OBV_EXPORTER_LOCAL_TOKEN");
  c.region = get("OBV_EXPORTER_LOCAL_REGION");
  if (c.region.empty()) c.region = default_region;
  c.complete = !c.user_id.empty() && c.access_key.size() >= 10 && c.access_secret.size() >= 10;
  return c;
}

Result<ObvConf> LoadConfigSimple(const std::string& path_or_text, bool is_path, bool* unsafe) {
  // Reset first, so a failure that is not a refusal, such as an empty text, leaves the flag false.
  if (unsafe) *unsafe = false;
  std::string content;
  if (is_path) {
    auto read = ReadConfInput(path_or_text);
    if (!read) {
      if (unsafe) *unsafe = read.error().unsafe;
      return Fail(fmt::format("LoadObvConfSimple read file fail, filename:{}, err:{}", path_or_text,
                              read.error().error));
    }
    content = std::move(*read);
  } else {
    content = path_or_text;
  }
  if (content.empty()) return Fail("LoadObvConfContentSimple empty conf file");
  return ParseConfYaml(content, unsafe);
}

// Logs and returns parse errors. The input reaches the log only through MaskConfSecrets, or as a
// byte count when it was refused.
Result<ObvConf> LoadObvConfContent(const std::string& text, const Runtime& rt,
                                   const DeploymentProfile& profile) {
  auto& log = rt.log();
  if (text.empty()) {
    log.Error("LoadObvConfContent empty conf content");
    return Fail("LoadObvConfContent empty conf file");
  }
  bool unsafe = false;
  auto parsed = ParseConfYaml(text, &unsafe);
  if (!parsed) {
    // An unsafe input is not parsed again to be shown.
    log.Error("LoadObvConfContent unmarshal input:{}, err:{}",
              unsafe ? fmt::format("({} bytes refused)", text.size()) : MaskConfSecrets(text),
              tools::StringfyError(parsed.error()));
    return std::unexpected(parsed.error());
  }
  return CompleteObvConf(std::move(*parsed), rt, profile);
}

namespace {

// Works on its own copy of conf and stops at the first failed check, so a half-completed
// configuration is never returned.
Result<ObvConf> Complete(ObvConf conf, const Runtime& rt, const DeploymentProfile& profile) {
  auto& log = rt.log();
  const std::string default_region = DefaultRegion(conf, profile);

  // A complete environment set replaces the file's whole credential, with no merging of single
  // fields; an incomplete one is ignored. This comes before the checks for empty keys, so a file
  // without credentials can still load.
  if (EnvCredential env = ReadAkInfoFromEnv(default_region); env.complete) {
    conf.credential =
        ObvCredential{env.user_id, env.access_key, env.access_secret, env.region, env.token};
  }

  ObvServerconf& s = conf.serverconf;
  // The port stays text; the number parsed below serves only to check it.
  if (s.port.empty()) s.port = "9123";
  const auto port = tools::ParseInt(s.port);
  if (!port) {
    log.Error("LoadObvConfContent parse port: {} err: {}", s.port, port.error());
    return Fail("LoadObvConfContent port number format error");
  }
  // Zero is refused here as well as negative numbers.
  if (*port <= 0) {
    log.Error("LoadObvConfContent port negative: {} err: <nil>", s.port);
    return Fail("LoadObvConfContent port number invalid");
  }

  if (conf.selfmon.interval < 0) return Fail("LoadObvConfContent selfmon interval negative");
  // An interval of 0 counts as not set and becomes 60.
  if (conf.selfmon.interval == 0) conf.selfmon.interval = 60;
  for (const auto& [name, value] : conf.selfmon.labels) {
    // "team_1" passes, while "1team", "__name" and "a-b" are refused. The test for an empty name
    // is needed because all_of is true for an empty range.
    const bool valid = !name.empty() && !name.starts_with("__") &&
                       std::all_of(name.begin(), name.end(),
                                   [](char c) {
                                     return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                   }) &&
                       !std::isdigit(static_cast<unsigned char>(name[0]));
    if (!valid) return Fail("LoadObvConfContent selfmon label name invalid: " + name);
  }

  if (conf.credential.access_secret.empty())
    return Fail("LoadObvConfContent empty AccessSecret error");
  if (conf.credential.access_key.empty()) return Fail("LoadObvConfContent empty AccessKey error");
  // Only a credential from the file can still lack its region here because of an unset field;
  // ReadAkInfoFromEnv has already applied the same default.
  if (conf.credential.region.empty()) conf.credential.region = default_region;

  for (ObvProduct& p : conf.products) {
    if (p.namespace_.empty()) return Fail("LoadObvConfContent empty namespace error");
    // Derived from the namespace, replacing whatever value the field held before.
    p.resource_type = ResourceTypeOf(p.namespace_);
    for (ObvMetricDimension& d : p.metric_info) {
      if (d.metric_list.empty()) return Fail("LoadObvConfContent empty metric error");
      for (const auto& m : d.metric_list) {
        if (m.empty()) return Fail("LoadObvConfContent empty metric name error");
      }
      // The parsed JSON serves only as a check and is dropped; the dimension stays as text. "[]"
      // is valid JSON but is refused because it is an array.
      if (!d.dimension.empty()) {
        nlohmann::json dim;
        try {
          dim = nlohmann::json::parse(d.dimension);
        } catch (const nlohmann::json::exception& e) {
          log.Error("LoadObvConfContent dimension invalid format");
          return Fail(e.what());
        }
        if (!dim.is_object()) {
          log.Error("LoadObvConfContent dimension invalid format");
          return Fail(fmt::format("json: cannot unmarshal {} into an object", dim.type_name()));
        }
      }
      // The metric's own period wins over the product's. With "60" on the product, an empty metric
      // period becomes "60", but "abc" is logged and cleared without falling back to "60". A bad
      // period does not fail the load.
      std::string period = d.period.empty() ? p.period : d.period;
      if (!period.empty()) {
        if (!tools::ParseInt(period, 32)) {
          log.Error("LoadObvConfContent parse period error");
          period.clear();
        }
      }
      d.period = std::move(period);
      // Appends to what is there, so completing the same configuration twice would list its
      // statistics twice.
      d.FmtStatistics.insert(d.FmtStatistics.end(), d.statistics.begin(), d.statistics.end());
    }
  }
  return conf;
}

}  // namespace

// Turns exceptions thrown while completing into an ordinary failure, so callers have one kind of
// error to handle.
Result<ObvConf> CompleteObvConf(ObvConf conf, const Runtime& rt, const DeploymentProfile& profile) {
  try {
    return Complete(std::move(conf), rt, profile);
  } catch (const std::exception& e) {
    return Fail(fmt::format("LoadObvConfContent {}", e.what()));
  }
}

Result<ObvConf> LoadObvConf(const std::string& path, const Runtime& rt,
                            const DeploymentProfile& profile) {
  rt.log().Info("LoadObvConf conf path:{}", path);
  struct stat st {};
  // Only a missing file gets this fixed message. Other stat failures go on to ReadConfInput, which
  // reports the reason. errno has to be read before another call can change it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return Fail("LoadObvConf file not exists error");
  auto read = ReadConfInput(path);
  if (!read) {
    rt.log().Error("LoadObvConf readfile [{}] err: [{}]", path, read.error().error);
    return std::unexpected(read.error().error);
  }
  return LoadObvConfContent(*read, rt, profile);
}

}  // namespace obv::config
