// --check-config: reads, loads and checks the configuration as a start does, starting nothing
// and writing no file, and prints what each collector would do with every secret masked.
// --probe adds one cheap signed call per credential and says how the cloud took it.
#pragma once

#include <ostream>
#include <string>

#include "exporter/cli.h"
#include "metrics/metrics_loader/collector_config.h"
#include "sdk/errors/sdk_error.h"
#include "utils/global_vars/runtime.h"
#include "utils/http/transport.h"

namespace obv::exporter {

// Exit status of a check whose configuration a start would refuse (the status of that start).
inline constexpr int kCheckRefusedExit = 255;

// The report goes to out, the reason of a refusal to err; the loaders log through rt.
// Returns 0 when the exporter would start (and, with options.probe, every probe passed),
// kCheckRefusedExit otherwise.
int CheckConfig(const CliOptions& options, std::ostream& out, std::ostream& err, const Runtime& rt,
                http::Transport& transport);

struct ProbeOutcome {
  bool ok = false;
  std::string text;  // "ok ...", or what went wrong in plain words
};

// One DescribeMetricMetaList call of one item, signed with the collector's credential through
// the collector's client factory.
ProbeOutcome ProbeCredential(const metrics::CollectorConfig& loaded, const Runtime& rt,
                             http::Transport& transport);

// A failed call in plain words: "access key or secret rejected: <code>: <message>",
// "throttled: ...", "unreachable: <transport error>", ...
std::string DescribeCallFailure(const sdk::errors::SdkError& error);

}  // namespace obv::exporter
