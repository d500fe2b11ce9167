// The exporter's configuration: one YAML file, read once at start.
// Plain data; copied per collector and read-only afterwards (a collector keeps the
// service_endpoint its pull tasks rewrite beside it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace obv::config {

// This replica's share of the credentials when several replicas run one configuration.
struct ObvShard {
  int64_t index = -1;  // -1: not given (the host name's trailing number when count > 1)
  int64_t count = 0;   // 0 or 1: one replica runs every credential
};

struct ObvServerconf {
  std::string service_endpoint;
  std::string port;
  std::string cache_strategy;
  std::string redis_server;
  std::string redis_passwd;
  int64_t page_size = 0;
  std::string log_dir;
  uint32_t log_dest = 0;
  bool no_meta = false;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool no_savepoint = false;
  std::string log_level;
  bool no_tag_prefix = false;
  // Requests per second at most per account and kind of cloud call (the data export, each
  // describe service); 0: no ceiling.
  double api_budget = 0;
  ObvShard shard;
  // Address the HTTP server listens on (an IP address or a host name); empty: every address.
  std::string listen_address;
};

struct ObvBasicAuth {
  std::string username;
  std::string password;
};

struct ObvRemoteProm {
  std::string endpoint;
  ObvBasicAuth basic_auth;
};

struct ObvCredential {
  std::string user_id;
  std::string access_key;
  std::string access_secret;
  std::string region;
  std::string sts_token;
};

struct ObvDatatag {
  std::string key;
  std::string val;
};

struct ObvMetricExtra {
  std::string m;
  std::vector<std::string> groupby;
  std::vector<std::string> val_field;
  std::vector<std::string> kv;
};

struct ObvMetricDimension {
  std::vector<std::string> metric_list;
  std::string dimension;
  std::vector<std::string> statistics;
  std::string period;
  std::vector<ObvMetricExtra> mx_extra;
  // Derived, not a key of the file: a copy of statistics, or the chosen statistic.
  std::vector<std::string> FmtStatistics;
};

struct ObvProduct {
  std::string namespace_;  // YAML key "namespace"
  std::string resource_type;
  std::vector<ObvMetricDimension> metric_info;
  std::vector<std::string> tagfilter;
  std::string period;
};

// Deployment settings: where the cloud is and how to reach it.
struct ObvCloud {
  std::string domain;          // API domain: <service>.<domain>, <service>.<region>.<domain>
  std::string default_region;  // for an empty credential region
  std::string scheme;          // "https" (empty means https) or "http"
  std::string connect_to;      // "HOST:PORT": every cloud connection goes there, Host kept
  std::map<std::string, std::string> endpoints;  // per-service host overrides
  std::string profile;  // YAML file with the deployment tables; empty: built-in
};

// The push of the exporter's own metrics to the receiver.
struct ObvSelfmon {
  bool enabled = false;
  int64_t interval = 0;                       // seconds between pushes; 0: 60
  std::map<std::string, std::string> labels;  // added to every pushed series
};

// TLS of the HTTP server, in the form of the Prometheus exporters' web configuration.
struct ObvTlsServerConfig {
  std::string cert_file;         // PEM certificate (chain); with key_file: HTTPS
  std::string key_file;          // PEM private key, not encrypted
  std::string client_ca_file;    // PEM CAs that client certificates must chain to
  std::string client_auth_type;  // NoClientCert ... RequireAndVerifyClientCert; empty: default
};

// The protection of the HTTP endpoints; nothing set: plain HTTP, open to all.
struct ObvWeb {
  ObvTlsServerConfig tls_server_config;
  std::map<std::string, std::string> basic_auth_users;  // user name: bcrypt hash
  // false: /health asks for the password like every other path.
  bool health_without_auth = true;

  bool Configured() const {
    const ObvTlsServerConfig& t = tls_server_config;
    return !t.cert_file.empty() || !t.key_file.empty() || !t.client_ca_file.empty() ||
           !t.client_auth_type.empty() || !basic_auth_users.empty() || !health_without_auth;
  }
};

struct ObvConf {
  ObvServerconf serverconf;
  ObvRemoteProm remote_prom;
  ObvCredential credential;
  std::vector<ObvCredential> credential_list;
  std::vector<ObvDatatag> datatag;
  std::vector<ObvProduct> products;
  ObvCloud cloud;
  ObvSelfmon selfmon;
  ObvWeb web;
};

}  // namespace obv::config
