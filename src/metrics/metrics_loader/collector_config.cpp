/*
 * Turns one credential's configuration into what its collector runs on: the completed and checked
 * values, the built-in namespace rules and the cache keys. The steps run in that order and the
 * first failure is logged and returned. LoadConfig wraps them so that a standard exception also
 * comes back as an error. The key builders below share the account identity as the part that keeps
 * accounts apart.
 */
#include "metrics/metrics_loader/collector_config.h"

#include "metrics/metrics_loader/conf_checks.h"
#include "utils/config/conf_loader.h"
#include "utils/config/conf_secrets.h"
#include "utils/config/conf_yaml.h"
#include "utils/namespace/namespace_rules.h"
#include "utils/tools/helpers.h"

namespace obv::metrics {

namespace {

Result<CollectorConfig> Load(config::ObvConf conf, const Runtime& rt,
                             const config::DeploymentProfile& profile) {
  CollectorConfig out;
  auto checked = config::CompleteObvConf(conf, rt, profile);
  if (checked) {
    // The value checks run only once completion has succeeded, so a completion error is the one
    // reported when both would fail.
    if (Status bad = CheckConfValues(conf)) checked = std::unexpected(*bad);
  }
  if (!checked) {
    // The input as a configuration text with its secrets masked, for the log line only.
    auto text = config::MarshalConfYaml(config::MaskSecrets(std::move(conf)));
    // The masking step has moved conf away, so nothing on this path may read it any more. If the
    // text cannot be produced, the line shows an empty input but still the error.
    rt.log().Error("LoadConfig load yaml fail input:{} err:{}", text ? *text : std::string(),
                   tools::StringfyError(checked.error()));
    return std::unexpected(checked.error());
  }
  out.conf = std::move(*checked);
  rt.log().Info("LoadConfig userconf done");

  const std::string rules(nmsp::BuiltinNamespaceRules());
  auto nmsp_conf = config::LoadNamespaceConf(rules, rt);
  if (!nmsp_conf) {
    rt.log().Error("LoadConfig load json fail input:{} err:{}", rules,
                   tools::StringfyError(nmsp_conf.error()));
    return std::unexpected(nmsp_conf.error());
  }
  out.rules = std::move(*nmsp_conf);
  rt.log().Info("LoadConfig namespaceconf done");

  // The keys come from the completed credential in out.conf, so this has to follow the move into
  // it.
  InitCacheStrategy(out.keys, getUniqueKeyForUserIdentityMeta(out.conf.credential));
  return out;
}

}  // namespace

Result<CollectorConfig> LoadConfig(config::ObvConf conf, const Runtime& rt,
                                   const config::DeploymentProfile& profile) {
  try {
    return Load(std::move(conf), rt, profile);
  } catch (const std::exception& e) {
    return Fail(fmt::format("LoadConfig {}", e.what()));
  }
}

// With user id "42" the identity is "42", whatever the access key; changing the key then leaves
// the cache keys the same.
std::string getUniqueKeyForUserIdentityMeta(const config::ObvCredential& c) {
  return c.user_id.empty() ? c.access_key : c.user_id;
}

// Delegates so that the data and metadata identities cannot drift apart.
std::string getUniqueKeyForUserIdentityData(const config::ObvCredential& c) {
  return getUniqueKeyForUserIdentityMeta(c);
}

// The identity "42" gives "42:hostinfo_hashmapkey". Each suffix must stay unique, or two kinds of
// entry of one account would share a key.
void InitCacheStrategy(CacheKeys& keys, std::string_view identity) {
  const std::string id = std::string(identity) + ":";
  keys.cacheHostInfoHashmapKey = id + "hostinfo_hashmapkey";
  keys.cacheHostInfoUpdateKey = id + "hostinfo_updatekey";
  keys.cacheTagInfoHashmapKey = id + "taginfo_hashmapkey";
  keys.cacheTagInfoUpdateKey = id + "taginfo_updatekey";
  keys.cacheDescInfoHashmapKey = id + "descinfo_hashmapkey";
  keys.cacheDescInfoUpdateKey = id + "descinfo_updatekey";
  keys.cacheTaskInfoHashmapKey = id + "taskinfo_hashmapkey";
  keys.cacheTaskInfoUpdateKey = id + "taskinfo_updatekey";
  keys.cacheRMInfoHashmapKey = id + "rminfo_hashmapkey";
  keys.cacheRMInfoUpdateKey = id + "rminfo_updatekey";
  keys.cacheDetectInfoHashmapKey = id + "detectinfo_hashmapkey";
  keys.cacheDetectInfoUpdateKey = id + "detectinfo_updatekey";
  keys.cacheMetricMetaInfoHashmapkey = id + "metricmetainfo_hashmapkey";
  keys.cacheMetricMetaInfoUpdateKey = id + "metricmetainfo_updatekey";
  keys.cacheLogMonitorMetricMetaHashmapkey = id + "logmonitormeta_hashmapkey";
}

std::string BuildKeyMetricCursor(std::string_view identity, std::string_view ns,
                                 std::string_view metric) {
  std::string key;
  // 7 is the length of "cursor:" and 2 counts the other colons. For "42", "ecs" and "cpu" that is
  // 7+2+3+3+2 = 17, the length of "cursor:42:ecs:cpu".
  key.reserve(7 + identity.size() + ns.size() + metric.size() + 2);
  key.append("cursor:").append(identity).append(":").append(ns).append(":").append(metric);
  return key;
}

}  // namespace obv::metrics
