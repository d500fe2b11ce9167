#include "utils/config/conf_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "utils/config/conf_input.h"

namespace obv::config {
namespace {

// Reads fields of one YAML mapping; the first type error is kept and ends the parse.
class Reader {
 public:
  bool ok() const { return err_.empty(); }
  const std::string& err() const { return err_; }

  void Text(const YAML::Node& map, const char* key, std::string& out) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    if (!n.IsScalar()) return Mismatch(n, "string");
    out = n.Scalar();
  }

  void Bool(const YAML::Node& map, const char* key, bool& out) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Mismatch(n, "bool");
    out = v;
  }

  void Number(const YAML::Node& map, const char* key, double& out) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    double v = 0;
    if (!n.IsScalar() || !YAML::convert<double>::decode(n, v)) return Mismatch(n, "float64");
    out = v;
  }

  template <typename Int>
  void Integer(const YAML::Node& map, const char* key, Int& out, const char* type_name) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    Int v{};
    if (!n.IsScalar() || !YAML::convert<Int>::decode(n, v)) return Mismatch(n, type_name);
    out = v;
  }

  void TextList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    if (!n.IsSequence()) return Mismatch(n, "[]string");
    for (const auto& item : n) {
      if (item.IsNull()) {
        out.emplace_back();
      } else if (!item.IsScalar()) {
        return Mismatch(item, "string");
      } else {
        out.push_back(item.Scalar());
      }
    }
  }

  void TextMap(const YAML::Node& map, const char* key, std::map<std::string, std::string>& out) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    if (!n.IsMap()) return Mismatch(n, "map[string]string");
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
        return Mismatch(kv.second, "string");
      }
      out[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
    }
  }

  // Reads each mapping of the list under key into a new element of out, by
  // read(reader, item, element).
  template <typename T>
  void Objects(const YAML::Node& map, const char* key, const char* type_name, std::vector<T>& out,
               void (*read)(Reader&, const YAML::Node&, T&)) {
    const YAML::Node n = map[key];
    if (!ok() || !n || n.IsNull()) return;
    if (!n.IsSequence()) return Mismatch(n, fmt::format("[]{}", type_name).c_str());
    for (const auto& item : n) {
      if (!ok()) return;
      if (!Object(item, type_name)) return;
      read(*this, item, out.emplace_back());
    }
  }

  // Checks that n is a mapping (or null, which reads as empty).
  bool Object(const YAML::Node& n, const char* type_name) {
    if (!ok()) return false;
    if (!n || n.IsNull() || n.IsMap()) return true;
    Mismatch(n, type_name);
    return false;
  }

 private:
  void Mismatch(const YAML::Node& n, const char* type_name) {
    const char* kind = n.IsSequence() ? "!!seq" : n.IsMap() ? "!!map" : "!!str";
    std::string shown = n.IsScalar() ? fmt::format(" `{}`", n.Scalar()) : "";
    err_ = fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}",
                       n.Mark().line + 1, kind, shown, type_name);
  }

  std::string err_;
};

void ReadCredential(Reader& r, const YAML::Node& n, ObvCredential& c) {
  r.Text(n, "user_id", c.user_id);
  r.Text(n, "access_key", c.access_key);
  r.Text(n, "access_secret", c.access_secret);
  r.Text(n, "region", c.region);
  r.Text(n, "sts_token", c.sts_token);
}

void ReadDatatag(Reader& r, const YAML::Node& n, ObvDatatag& t) {
  r.Text(n, "key", t.key);
  r.Text(n, "val", t.val);
}

void ReadExtra(Reader& r, const YAML::Node& n, ObvMetricExtra& x) {
  r.Text(n, "m", x.m);
  r.TextList(n, "groupby", x.groupby);
  r.TextList(n, "val_field", x.val_field);
  r.TextList(n, "kv", x.kv);
}

void ReadDimension(Reader& r, const YAML::Node& n, ObvMetricDimension& d) {
  r.TextList(n, "metric_list", d.metric_list);
  r.Text(n, "dimension", d.dimension);
  r.TextList(n, "statistics", d.statistics);
  r.Text(n, "period", d.period);
  r.Objects(n, "mx_extra", "config.ObvMetricExtra", d.mx_extra, ReadExtra);
}

void ReadProduct(Reader& r, const YAML::Node& n, ObvProduct& p) {
  r.Text(n, "namespace", p.namespace_);
  r.Text(n, "resource_type", p.resource_type);
  r.TextList(n, "tagfilter", p.tagfilter);
  r.Text(n, "period", p.period);
  r.Objects(n, "metric_info", "config.ObvMetricDimension", p.metric_info, ReadDimension);
}

void ReadConf(Reader& r, const YAML::Node& root, ObvConf& conf) {
  if (!r.Object(root, "config.ObvConf")) return;
  if (!root || root.IsNull()) return;

  const YAML::Node sc = root["serverconf"];
  if (sc && r.Object(sc, "config.ObvServerconf")) {
    ObvServerconf& s = conf.serverconf;
    r.Text(sc, "service_endpoint", s.service_endpoint);
    r.Text(sc, "port", s.port);
    r.Text(sc, "cache_strategy", s.cache_strategy);
    r.Text(sc, "redis_server", s.redis_server);
    r.Text(sc, "redis_passwd", s.redis_passwd);
    r.Integer(sc, "page_size", s.page_size, "int64");
    r.Text(sc, "log_dir", s.log_dir);
    r.Integer(sc, "log_dest", s.log_dest, "uint");
    r.Bool(sc, "no_meta", s.no_meta);
    r.Text(sc, "http_proxy", s.http_proxy);
    r.Text(sc, "https_proxy", s.https_proxy);
    r.Text(sc, "no_proxy", s.no_proxy);
    r.Bool(sc, "no_savepoint", s.no_savepoint);
    r.Text(sc, "log_level", s.log_level);
    r.Bool(sc, "no_tag_prefix", s.no_tag_prefix);
    r.Number(sc, "api_budget", s.api_budget);
    r.Text(sc, "listen_address", s.listen_address);
    const YAML::Node sh = sc["shard"];
    if (sh && r.Object(sh, "config.ObvShard")) {
      r.Integer(sh, "index", s.shard.index, "int64");
      r.Integer(sh, "count", s.shard.count, "int64");
    }
  }

  const YAML::Node rp = root["remote_prom"];
  if (rp && r.Object(rp, "config.ObvRemoteProm")) {
    r.Text(rp, "endpoint", conf.remote_prom.endpoint);
    const YAML::Node ba = rp["basic_auth"];
    if (ba && r.Object(ba, "config.ObvBasicAuth")) {
      r.Text(ba, "username", conf.remote_prom.basic_auth.username);
      r.Text(ba, "password", conf.remote_prom.basic_auth.password);
    }
  }

  const YAML::Node cred = root["credential"];
  if (cred && r.Object(cred, "config.ObvCredential")) ReadCredential(r, cred, conf.credential);

  r.Objects(root, "credential_list", "config.ObvCredential", conf.credential_list, ReadCredential);
  r.Objects(root, "datatag", "config.ObvDatatag", conf.datatag, ReadDatatag);
  r.Objects(root, "products", "config.ObvProduct", conf.products, ReadProduct);

  const YAML::Node cl = root["cloud"];
  if (cl && r.Object(cl, "config.ObvCloud")) {
    r.Text(cl, "domain", conf.cloud.domain);
    r.Text(cl, "default_region", conf.cloud.default_region);
    r.Text(cl, "scheme", conf.cloud.scheme);
    r.Text(cl, "connect_to", conf.cloud.connect_to);
    r.TextMap(cl, "endpoints", conf.cloud.endpoints);
    r.Text(cl, "profile", conf.cloud.profile);
  }

  const YAML::Node sm = root["selfmon"];
  if (sm && r.Object(sm, "config.ObvSelfmon")) {
    r.Bool(sm, "enabled", conf.selfmon.enabled);
    r.Integer(sm, "interval", conf.selfmon.interval, "int64");
    r.TextMap(sm, "labels", conf.selfmon.labels);
  }

  const YAML::Node web = root["web"];
  if (web && r.Object(web, "config.ObvWeb")) {
    const YAML::Node tls = web["tls_server_config"];
    if (tls && r.Object(tls, "config.ObvTlsServerConfig")) {
      ObvTlsServerConfig& t = conf.web.tls_server_config;
      r.Text(tls, "cert_file", t.cert_file);
      r.Text(tls, "key_file", t.key_file);
      r.Text(tls, "client_ca_file", t.client_ca_file);
      r.Text(tls, "client_auth_type", t.client_auth_type);
    }
    r.TextMap(web, "basic_auth_users", conf.web.basic_auth_users);
    r.Bool(web, "health_without_auth", conf.web.health_without_auth);
  }
}

void EmitList(YAML::Emitter& e, const char* key, const std::vector<std::string>& items) {
  e << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& s : items) e << s;
  e << YAML::EndSeq;
}

void EmitCredential(YAML::Emitter& e, const ObvCredential& c) {
  e << YAML::BeginMap;
  e << YAML::Key << "user_id" << YAML::Value << c.user_id;
  e << YAML::Key << "access_key" << YAML::Value << c.access_key;
  e << YAML::Key << "access_secret" << YAML::Value << c.access_secret;
  e << YAML::Key << "region" << YAML::Value << c.region;
  e << YAML::Key << "sts_token" << YAML::Value << c.sts_token;
  e << YAML::EndMap;
}

}  // namespace

Result<ObvConf> ParseConfYaml(const std::string& text, bool* unsafe) {
  if (unsafe) *unsafe = false;
  if (Status refused = CheckYamlInput(text)) {
    if (unsafe) *unsafe = true;
    return std::unexpected(*refused);
  }
  ObvConf conf;
  try {
    const YAML::Node root = YAML::Load(text);
    Reader r;
    ReadConf(r, root, conf);
    if (!r.ok()) return Fail(r.err());
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  } catch (const std::exception& e) {
    if (unsafe) *unsafe = true;
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  return conf;
}

Result<std::string> MarshalConfYaml(const ObvConf& conf) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  const ObvServerconf& s = conf.serverconf;
  e << YAML::Key << "serverconf" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "service_endpoint" << YAML::Value << s.service_endpoint;
  e << YAML::Key << "port" << YAML::Value << s.port;
  e << YAML::Key << "cache_strategy" << YAML::Value << s.cache_strategy;
  e << YAML::Key << "redis_server" << YAML::Value << s.redis_server;
  e << YAML::Key << "redis_passwd" << YAML::Value << s.redis_passwd;
  e << YAML::Key << "page_size" << YAML::Value << s.page_size;
  e << YAML::Key << "log_dir" << YAML::Value << s.log_dir;
  e << YAML::Key << "log_dest" << YAML::Value << s.log_dest;
  e << YAML::Key << "no_meta" << YAML::Value << s.no_meta;
  e << YAML::Key << "http_proxy" << YAML::Value << s.http_proxy;
  e << YAML::Key << "https_proxy" << YAML::Value << s.https_proxy;
  e << YAML::Key << "no_proxy" << YAML::Value << s.no_proxy;
  e << YAML::Key << "no_savepoint" << YAML::Value << s.no_savepoint;
  e << YAML::Key << "log_level" << YAML::Value << s.log_level;
  e << YAML::Key << "no_tag_prefix" << YAML::Value << s.no_tag_prefix;
  e << YAML::Key << "api_budget" << YAML::Value << s.api_budget;
  if (!s.listen_address.empty()) {
    e << YAML::Key << "listen_address" << YAML::Value << s.listen_address;
  }
  e << YAML::Key << "shard" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "index" << YAML::Value << s.shard.index;
  e << YAML::Key << "count" << YAML::Value << s.shard.count;
  e << YAML::EndMap;
  e << YAML::EndMap;

  e << YAML::Key << "remote_prom" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "endpoint" << YAML::Value << conf.remote_prom.endpoint;
  e << YAML::Key << "basic_auth" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "username" << YAML::Value << conf.remote_prom.basic_auth.username;
  e << YAML::Key << "password" << YAML::Value << conf.remote_prom.basic_auth.password;
  e << YAML::EndMap << YAML::EndMap;

  e << YAML::Key << "credential" << YAML::Value;
  EmitCredential(e, conf.credential);
  e << YAML::Key << "credential_list" << YAML::Value << YAML::BeginSeq;
  for (const auto& c : conf.credential_list) EmitCredential(e, c);
  e << YAML::EndSeq;

  e << YAML::Key << "datatag" << YAML::Value << YAML::BeginSeq;
  for (const auto& t : conf.datatag) {
    e << YAML::BeginMap << YAML::Key << "key" << YAML::Value << t.key << YAML::Key << "val"
      << YAML::Value << t.val << YAML::EndMap;
  }
  e << YAML::EndSeq;

  e << YAML::Key << "products" << YAML::Value << YAML::BeginSeq;
  for (const auto& p : conf.products) {
    e << YAML::BeginMap;
    e << YAML::Key << "namespace" << YAML::Value << p.namespace_;
    e << YAML::Key << "resource_type" << YAML::Value << p.resource_type;
    e << YAML::Key << "metric_info" << YAML::Value << YAML::BeginSeq;
    for (const auto& d : p.metric_info) {
      e << YAML::BeginMap;
      EmitList(e, "metric_list", d.metric_list);
      e << YAML::Key << "dimension" << YAML::Value << d.dimension;
      EmitList(e, "statistics", d.statistics);
      e << YAML::Key << "period" << YAML::Value << d.period;
      e << YAML::Key << "mx_extra" << YAML::Value << YAML::BeginSeq;
      for (const auto& x : d.mx_extra) {
        e << YAML::BeginMap << YAML::Key << "m" << YAML::Value << x.m;
        EmitList(e, "groupby", x.groupby);
        EmitList(e, "val_field", x.val_field);
        EmitList(e, "kv", x.kv);
        e << YAML::EndMap;
      }
      e << YAML::EndSeq << YAML::EndMap;
    }
    e << YAML::EndSeq;
    EmitList(e, "tagfilter", p.tagfilter);
    e << YAML::Key << "period" << YAML::Value << p.period;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;

  e << YAML::Key << "cloud" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "domain" << YAML::Value << conf.cloud.domain;
  e << YAML::Key << "default_region" << YAML::Value << conf.cloud.default_region;
  e << YAML::Key << "scheme" << YAML::Value << conf.cloud.scheme;
  e << YAML::Key << "connect_to" << YAML::Value << conf.cloud.connect_to;
  e << YAML::Key << "endpoints" << YAML::Value << YAML::BeginMap;
  for (const auto& [k, v] : conf.cloud.endpoints) e << YAML::Key << k << YAML::Value << v;
  e << YAML::EndMap;
  e << YAML::Key << "profile" << YAML::Value << conf.cloud.profile;
  e << YAML::EndMap;

  e << YAML::Key << "selfmon" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "enabled" << YAML::Value << conf.selfmon.enabled;
  e << YAML::Key << "interval" << YAML::Value << conf.selfmon.interval;
  e << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
  for (const auto& [k, v] : conf.selfmon.labels) e << YAML::Key << k << YAML::Value << v;
  e << YAML::EndMap << YAML::EndMap;

  if (conf.web.Configured()) {
    const ObvTlsServerConfig& t = conf.web.tls_server_config;
    e << YAML::Key << "web" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "tls_server_config" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "cert_file" << YAML::Value << t.cert_file;
    e << YAML::Key << "key_file" << YAML::Value << t.key_file;
    e << YAML::Key << "client_ca_file" << YAML::Value << t.client_ca_file;
    e << YAML::Key << "client_auth_type" << YAML::Value << t.client_auth_type;
    e << YAML::EndMap;
    e << YAML::Key << "basic_auth_users" << YAML::Value << YAML::BeginMap;
    for (const auto& [k, v] : conf.web.basic_auth_users) e << YAML::Key << k << YAML::Value << v;
    e << YAML::EndMap;
    e << YAML::Key << "health_without_auth" << YAML::Value << conf.web.health_without_auth;
    e << YAML::EndMap;
  }

  e << YAML::EndMap;
  if (!e.good()) return Fail(fmt::format("yaml: marshal: {}", e.GetLastError()));
  return std::string(e.c_str()) + "\n";
}

}  // namespace obv::config
