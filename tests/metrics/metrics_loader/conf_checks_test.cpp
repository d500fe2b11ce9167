/*
 * Checks which configuration values are refused at load time and that the error names the
 * offending key. The first test runs whole YAML documents through the loader and compares the
 * start of the error; the second calls the host pattern check for no_proxy entries directly. The
 * two belong together: an entry that is no host pattern can still be accepted by the loader in
 * another form, so a false in the second test does not mean a refusal in the first.
 */
#include "metrics/metrics_loader/conf_checks.h"

#include <gtest/gtest.h>

#include "support/collector_fixture.h"
#include "support/test_app.h"

namespace obv::metrics {
namespace {

// Put in front of each case's YAML so that a missing credential is never the reason for a failure.
constexpr const char* kCredential = "credential: {access_key: AK1, access_secret: s}\n";

// Each case goes through the full loader, as a start and --check-config run it.
TEST(ConfChecks, ValuesAStartCannotUseAreRefusedNamingTheKey) {
  // Indexes in the expected errors count from 0, so products[1].metric_info[1] is the second group
  // of the second product. The 2000 opening brackets would not compile as a regular expression
  // either; getting the length error shows that the size limit of 1024 is tested first. The usable
  // no_proxy list ends in a comma, so an empty last entry is tolerated.
  const struct {
    std::string name;
    std::string yaml;
    // Compared as a prefix, so it may stop early where the rest is parser wording or part of a
    // URL.
    std::string error;  // empty: loads
  } cases[] = {
      {"defaults", "", ""},
      {"every value usable",
       "serverconf: {page_size: 500, api_budget: 2.5, http_proxy: 'http://u:pw@proxy:3128',\n"
       "  https_proxy: proxy:3129, no_proxy: '*.internal,.corp.example, host-1:8080,[::1],"
       "10.0.0.1,::1,*,metadata\\..*,'}\n"
       "remote_prom: {endpoint: 'https://writer:pw@receiver.example/api/v1/write'}\n"
       "products: [{namespace: nbx_vmk_dashboard, period: '60',\n"
       "  metric_info: [{metric_list: [cpu], period: '300'}]}]\n",
       ""},
      {"zero page size and budget keep their meaning",
       "serverconf: {page_size: 0, api_budget: 0}\n", ""},
      {"period that is no number is left to the loader",
       "products: [{namespace: ns, metric_info: [{metric_list: [m], period: 5m}]}]\n", ""},
      {"negative product period",
       "products: [{namespace: ns, period: '-60', metric_info: [{metric_list: [m]}]}]\n",
       "LoadConfig products[0].period: \"-60\" is not a positive number of seconds"},
      {"zero group period",
       "products: [{namespace: a, metric_info: [{metric_list: [m]}]},\n"
       "  {namespace: b, metric_info: [{metric_list: [m]}, {metric_list: [n], period: '0'}]}]\n",
       "LoadConfig products[1].metric_info[1].period: \"0\" is not a positive number of seconds"},
      {"negative page size", "serverconf: {page_size: -5}\n",
       "LoadConfig serverconf.page_size: -5 is negative"},
      {"negative budget", "serverconf: {api_budget: -0.5}\n",
       "LoadConfig serverconf.api_budget: -0.5 is not a number of requests per second"},
      {"budget not finite", "serverconf: {api_budget: .inf}\n",
       "LoadConfig serverconf.api_budget: inf is not"},
      {"budget not a number", "serverconf: {api_budget: .nan}\n",
       "LoadConfig serverconf.api_budget: nan is not"},
      {"no_proxy entry that is no pattern", "serverconf: {no_proxy: 'ok.example,(bad'}\n",
       "LoadConfig serverconf.no_proxy: entry \"(bad\" is neither a host pattern nor a regular "
       "expression (error parsing regexp: "},
      {"no_proxy entry over the length limit",
       "serverconf: {no_proxy: '" + std::string(2000, '(') + "'}\n",
       "LoadConfig serverconf.no_proxy: an entry of 2000 bytes, more than 1024"},
      {"proxy URL the client cannot parse", "serverconf: {https_proxy: 'http://u:pw@[::1'}\n",
       "LoadConfig serverconf.https_proxy: parse \"http://u:"},
      {"receiver URL without scheme",
       "remote_prom: {endpoint: 'writer:pw@receiver.example/api/v1/write'}\n",
       "LoadConfig remote_prom.endpoint: \"writer:"},
      {"receiver URL of another scheme", "remote_prom: {endpoint: 'ftp://receiver.example/w'}\n",
       "LoadConfig remote_prom.endpoint: \"ftp://receiver.example/w\" is not an absolute http or "
       "https URL"},
      {"receiver URL with a blank", "remote_prom: {endpoint: 'http://receiver.example/a b'}\n",
       "LoadConfig remote_prom.endpoint: \"http://receiver.example/a b\" is not"},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the log lines of earlier cases out of the search below.
    testing::TestApp t;
    auto loaded = testing::LoadContext(t, kCredential + c.yaml);
    if (c.error.empty()) {
      // The error text is evaluated only if the expectation fails, as gtest skips the streamed
      // part on success; on a loaded value there would be no error to read.
      EXPECT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().text();
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_TRUE(loaded.error().text().starts_with(c.error))
        << c.name << ": " << loaded.error().text();
    // Several refused URLs carry the password pw, so a log line that quoted one unmasked would
    // contain ":pw@".
    for (const auto& line : t.Lines()) {
      EXPECT_EQ(line.find(":pw@"), std::string::npos) << c.name << ": " << line;
    }
  }
}

// Accepts a lone star, host names with an optional leading dot, and IP addresses, the names and
// bracketed IPv6 also with a numeric port. An IPv6 address without brackets passes although its
// colons could look like a port separator.
TEST(ConfChecks, NoProxyHostPatterns) {
  const struct {
    const char* entry;
    // False says only that the entry is not taken as a literal host. "*.example.com" is false
    // here, yet the loader accepts "*.internal" in the test above.
    bool host_pattern;
  } cases[] = {
      {"*", true},
      {"example.com", true},
      {".example.com", true},
      {"host-1:8080", true},
      {"[::1]", true},
      {"[fe80::1]:443", true},
      {"::1", true},
      {"10.0.0.1", true},
      {"under_score.x", true},
      {"*.example.com", false},
      {"host:port", false},
      {"[::1", false},
      {"a b", false},
      {"", false},
      {".", false},
      {"10.0.0.0/8", false},
      {"(x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNoProxyHostPattern(c.entry), c.host_pattern) << c.entry;
  }
}

}  // namespace
}  // namespace obv::metrics
