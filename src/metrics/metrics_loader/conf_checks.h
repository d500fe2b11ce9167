// The checks of a collector's configuration values that the plain reader cannot make: numbers
// that must be positive or not negative, the no-proxy list, the receiver and proxy URLs. Each
// refusal names the key. Stateless; any task.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/config/obv_conf.h"
#include "utils/tools/error.h"

namespace obv::metrics {

// Longest no-proxy entry taken: a host name has at most 253 bytes; a longer entry is no host
// and compiling it as a regular expression costs stack in proportion.
inline constexpr size_t kMaxNoProxyEntryBytes = 1024;

// Refuses, naming the key:
// - a period (a product's or a metric group's) that is a whole number of seconds but not
//   positive (a text that is no number is left to the loader, which drops it);
// - a negative serverconf.page_size, a negative or not finite serverconf.api_budget (0 stays
//   "not set": the service's page size, no ceiling);
// - a serverconf.no_proxy entry that neither no-proxy reader can use: neither a host pattern
//   ("*", a host name or address, with an optional leading "." and port) nor a regular
//   expression the cloud client compiles;
// - serverconf.http_proxy or https_proxy that the cloud client cannot parse;
// - a remote_prom.endpoint that is set but is not a URL the remote-write client accepts;
// - serverconf.listen_address and the web section as web::CheckWebConf does (its files are
//   read and parsed).
// URLs are shown with their password masked.
Status CheckConfValues(const config::ObvConf& conf);

// True for an entry the remote-write client's no-proxy reader compares with a host.
bool IsNoProxyHostPattern(std::string_view entry);

}  // namespace obv::metrics
