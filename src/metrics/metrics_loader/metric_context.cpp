/*
 * Turns one configuration, a file or inline text, into a shared MetricContext and derives the
 * cache keys of its account. LoadConfig works in a fixed order: user configuration, namespace
 * rules, then InitCacheStrategy, which reads the credential stored by the first step. A failed
 * load is logged and its error returned, so the caller gets no half-filled context. The service
 * endpoint can still be replaced later, under endpointMu_.
 */
#include "metrics/metrics_loader/metric_context.h"

#include "utils/config/conf_loader.h"
#include "utils/config/conf_yaml.h"
#include "utils/namespace/namespace_rules.h"
#include "utils/tools/helpers.h"

namespace obv::metrics {

// Returns a copy made under the lock, so the caller's text stays intact when SetServiceEndpoint
// replaces the field.
std::string MetricContext::ServiceEndpoint() const {
  std::lock_guard lock(endpointMu_);
  return ObvProdConf.serverconf.service_endpoint;
}

void MetricContext::SetServiceEndpoint(std::string endpoint) {
  std::lock_guard lock(endpointMu_);
  ObvProdConf.serverconf.service_endpoint = std::move(endpoint);
}

Result<std::shared_ptr<MetricContext>> LoadConfig(const std::string& text_or_path, bool is_path,
                                                  const AppContext& app) {
  auto mc = std::make_shared<MetricContext>();
  auto conf = is_path ? config::LoadObvConf(text_or_path, app)
                      : config::LoadObvConfContent(text_or_path, app);
  if (!conf) {
    // A path is logged as it is; inline text may hold credentials and goes through MaskConfSecrets
    // first.
    app.log().Error("LoadConfig load yaml fail input:{} err:{}",
                    is_path ? text_or_path : config::MaskConfSecrets(text_or_path),
                    tools::StringfyError(conf.error()));
    return std::unexpected(conf.error());
  }
  mc->ObvProdConf = std::move(*conf);
  app.log().Info("LoadConfig userconf done");

  const std::string rules(nmsp::BuiltinNamespaceRules());
  auto nmsp_conf = config::LoadNamespaceConf(rules, app);
  if (!nmsp_conf) {
    app.log().Error("LoadConfig load json fail input:{} err:{}", rules,
                    tools::StringfyError(nmsp_conf.error()));
    return std::unexpected(nmsp_conf.error());
  }
  mc->ObvNmspConf = std::move(*nmsp_conf);
  app.log().Info("LoadConfig namespaceconf done");

  // Needs ObvProdConf in place: any earlier, the identity would be empty and the keys would start
  // with a bare ":".
  InitCacheStrategy(*mc, app);
  mc->cacheUpdateRecord.clear();
  return mc;
}

// Falls back to access_key when user_id is empty; with both empty the identity is empty too.
std::string getUniqueKeyForUserIdentityMeta(const MetricContext& mc, const AppContext&) {
  const auto& c = mc.ObvProdConf.credential;
  return c.user_id.empty() ? c.access_key : c.user_id;
}

std::string getUniqueKeyForUserIdentityData(const MetricContext& mc, const AppContext& app) {
  return getUniqueKeyForUserIdentityMeta(mc, app);
}

// The prefix keeps accounts apart: user_id "42" gives "42:hostinfo_hashmapkey". A credential
// changed afterwards does not reach these keys until this runs again.
void InitCacheStrategy(MetricContext& mc, const AppContext& app) {
  const std::string id = getUniqueKeyForUserIdentityMeta(mc, app) + ":";
  mc.cacheHostInfoHashmapKey = id + "hostinfo_hashmapkey";
  mc.cacheHostInfoUpdateKey = id + "hostinfo_updatekey";
  mc.cacheTagInfoHashmapKey = id + "taginfo_hashmapkey";
  mc.cacheTagInfoUpdateKey = id + "taginfo_updatekey";
  mc.cacheDescInfoHashmapKey = id + "descinfo_hashmapkey";
  mc.cacheDescInfoUpdateKey = id + "descinfo_updatekey";
  mc.cacheTaskInfoHashmapKey = id + "taskinfo_hashmapkey";
  mc.cacheTaskInfoUpdateKey = id + "taskinfo_updatekey";
  mc.cacheRMInfoHashmapKey = id + "rminfo_hashmapkey";
  mc.cacheRMInfoUpdateKey = id + "rminfo_updatekey";
  mc.cacheDetectInfoHashmapKey = id + "detectinfo_hashmapkey";
  mc.cacheDetectInfoUpdateKey = id + "detectinfo_updatekey";
  mc.cacheMetricMetaInfoHashmapkey = id + "metricmetainfo_hashmapkey";
  mc.cacheMetricMetaInfoUpdateKey = id + "metricmetainfo_updatekey";
  mc.cacheLogMonitorMetricMetaHashmapkey = id + "logmonitormeta_hashmapkey";
}

// With user_id "42", ns "a" and metric "b" the key is "cursor:42:a:b".
std::string BuildKeyMetricCursor(const MetricContext& mc, const std::string& ns,
                                 const std::string& metric, const AppContext& app) {
  return "cursor:" + getUniqueKeyForUserIdentityData(mc, app) + ":" + ns + ":" + metric;
}

}  // namespace obv::metrics
