/*
 * Refuses configuration values that could be read but not used, and names the key at fault in the
 * error. CheckConfValues goes through the products, the server settings, the receiver endpoint and
 * the web settings, and stops at the first problem. Empty periods, proxies and endpoints count as
 * not set and pass. A no_proxy entry is read as a host pattern first and as a regular expression
 * only if that fails.
 */
#include "metrics/metrics_loader/conf_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "sdk/client/client.h"
#include "sdk/client/no_proxy.h"
#include "utils/config/conf_secrets.h"
#include "utils/metrics_writer/receiver_url.h"
#include "utils/tools/parse_int.h"
#include "utils/tools/split.h"
#include "utils/web/web_conf.h"

namespace obv::metrics {
namespace {

// Strips spaces only; a tab stays part of the text.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// True for an empty text, so callers that need a character test for that themselves. The cast
// matters because the cctype functions are undefined for negative char values.
bool AllOf(std::string_view s, bool (*pred)(unsigned char)) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool HostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }
bool AddressChar(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }
bool Digit(unsigned char c) { return std::isdigit(c) != 0; }

bool PortOk(std::string_view port) {
  return !port.empty() && port.size() <= 5 && AllOf(port, Digit);
}

Status CheckPeriod(const std::string& period, const std::string& key) {
  if (period.empty()) return std::nullopt;
  const auto seconds = tools::ParseInt(period, 32);
  // Only a number that was parsed is judged here: "0" and "-60" are refused, "60" passes, and text
  // that does not parse is let through.
  if (seconds && *seconds <= 0) {
    return Error(
        fmt::format("LoadConfig {}: \"{}\" is not a positive number of seconds", key, period));
  }
  return std::nullopt;
}

Status CheckNoProxy(std::string_view list) {
  for (std::string_view entry : tools::Split(list, ',')) {
    if (Trimmed(entry).empty()) continue;  // both readers skip it
    // The limit is applied before the entry is compiled, so an overlong expression never reaches
    // the compiler. Surrounding spaces count towards the size.
    if (entry.size() > kMaxNoProxyEntryBytes) {
      return Error(fmt::format("LoadConfig serverconf.no_proxy: an entry of {} bytes, more than {}",
                               entry.size(), kMaxNoProxyEntryBytes));
    }
    if (IsNoProxyHostPattern(Trimmed(entry))) continue;
    // The expression is compiled from the entry with its spaces, unlike the host pattern test,
    // which gets it trimmed.
    auto re = sdk::client::CompileNoProxyEntry(entry);
    if (!re) {
      return Error(fmt::format(
          "LoadConfig serverconf.no_proxy: entry \"{}\" is neither a host pattern nor a regular "
          "expression ({})",
          entry, re.error()));
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsNoProxyHostPattern(std::string_view entry) {
  if (entry == "*") return true;
  // In "[::1]:8080" the bracket closes at 4, the address is "::1" and the rest ":8080" must be a
  // colon and a port. A closing bracket at 1 means "[]", which has no address.
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view rest = entry.substr(close + 1);
    return AllOf(entry.substr(1, close - 1), AddressChar) &&
           (rest.empty() || (rest.starts_with(':') && PortOk(rest.substr(1))));
  }
  // Two or more colons without brackets mean a bare IPv6 address, which can carry no port. This
  // must come before the port split, which would cut "::1" at its first colon.
  if (std::count(entry.begin(), entry.end(), ':') > 1) return AllOf(entry, AddressChar);
  if (const size_t colon = entry.find(':'); colon != std::string_view::npos) {
    if (!PortOk(entry.substr(colon + 1))) return false;
    entry = entry.substr(0, colon);
  }
  // One leading dot is allowed, as in ".example.com"; a lone "." leaves nothing and fails.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  return !entry.empty() && AllOf(entry, HostChar);
}

// Indexes in the messages count from 0, so the second metric of the first product is
// "products[0].metric_info[1].period".
Status CheckConfValues(const config::ObvConf& conf) {
  for (size_t i = 0; i < conf.products.size(); ++i) {
    const config::ObvProduct& p = conf.products[i];
    if (auto bad = CheckPeriod(p.period, fmt::format("products[{}].period", i))) return bad;
    for (size_t j = 0; j < p.metric_info.size(); ++j) {
      const std::string key = fmt::format("products[{}].metric_info[{}].period", i, j);
      if (auto bad = CheckPeriod(p.metric_info[j].period, key)) return bad;
    }
  }

  const config::ObvServerconf& s = conf.serverconf;
  if (s.page_size < 0) {
    return Error(fmt::format("LoadConfig serverconf.page_size: {} is negative", s.page_size));
  }
  // The finite test is needed for NaN, which compares false with "< 0" and would slip through, and
  // it stops infinity too.
  if (!std::isfinite(s.api_budget) || s.api_budget < 0) {
    return Error(
        fmt::format("LoadConfig serverconf.api_budget: {} is not a number of requests "
                    "per second (0: no ceiling)",
                    s.api_budget));
  }
  if (auto bad = CheckNoProxy(s.no_proxy)) return bad;
  for (const auto& [key, url] :
       {std::pair{"http_proxy", &s.http_proxy}, std::pair{"https_proxy", &s.https_proxy}}) {
    if (url->empty()) continue;
    if (auto parsed = sdk::client::ParseProxyUrl(*url); !parsed) {
      return Error(fmt::format("LoadConfig serverconf.{}: {}", key, parsed.error()));
    }
  }

  const std::string& endpoint = conf.remote_prom.endpoint;
  if (!endpoint.empty() && !metrics_writer::IsReceiverUrl(endpoint)) {
    // The endpoint can carry a password, so it is masked before it enters the message.
    return Error(
        fmt::format("LoadConfig remote_prom.endpoint: \"{}\" is not an absolute http or https URL",
                    config::MaskUrlPassword(endpoint)));
  }
  if (auto bad = web::CheckWebConf(conf)) return bad;
  return std::nullopt;
}

}  // namespace obv::metrics
