/*
 * Turns the command line into one CliOptions value, or into an error text about the argument that
 * failed. ParseArgs walks the arguments once from left to right; its helpers fetch a flag's value
 * and check numbers, and may move the loop index past a value they consume. Nothing is opened or
 * started here, so the caller decides what to do with the result.
 */
#include "cloudsim/cli.h"

#include <fmt/format.h>

#include "cloudsim/faults.h"
#include "cloudsim/operation.h"

namespace obv::cloudsim {

const char* const kUsage =
    "usage: obv-cloudsim --world FILE [--port N] [--bind ADDR] [--seed N] [--threads N]\n"
    "                    [--knob OPERATION.KNOB=VALUE]... [--access-log]\n"
    "  --world FILE   the world file (YAML): accounts, resources, metrics, knobs\n"
    "  --port N       port to listen on (default 18080); 0 picks a free one\n"
    "  --bind ADDR    address to listen on (default 127.0.0.1)\n"
    "  --seed N       seed of the fault knobs and request ids (default 1)\n"
    "  --threads N    worker threads (default 64)\n"
    "  --knob K=V     a fault knob over the world's, e.g. BatchExport.throttle=0.1,\n"
    "                 '*.latency_ms=20'; knobs: throttle, error_5xx, malformed (ratios),\n"
    "                 latency_ms, latency_jitter_ms, rate_limit (requests/s per account)\n"
    "  --access-log   one line per request on standard error\n"
    "Prints \"listening on ADDR:PORT\" on standard output once it serves.\n";

Result<CliOptions> ParseArgs(const std::vector<std::string>& args) {
  CliOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only, so a value may hold more of them:
    // --knob=BatchExport.throttle=0.1 gives the flag --knob and the value
    // BatchExport.throttle=0.1.
    if (const size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
      has_value = true;
    }
    auto need = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return Fail(fmt::format("{} needs a value", flag));
      // Moving i here makes the loop skip the value, so need must run at most once per flag.
      return args[++i];
    };
    auto number = [&](int64_t min, int64_t max) -> Result<int64_t> {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      const auto n = ParseInt64(*v);
      // This range check is what keeps the casts to int below from losing digits.
      if (!n || *n < min || *n > max)
        return Fail(fmt::format("{} needs a number from {} to {}, not \"{}\"", flag, min, max, *v));
      return *n;
    };
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--world") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      o.world = *v;
    } else if (flag == "--bind") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      o.server.bind = *v;
    } else if (flag == "--port") {
      auto v = number(0, 65535);
      if (!v) return std::unexpected(v.error());
      o.server.port = static_cast<int>(*v);
    } else if (flag == "--threads") {
      auto v = number(1, 4096);
      if (!v) return std::unexpected(v.error());
      o.server.threads = static_cast<int>(*v);
    } else if (flag == "--seed") {
      auto v = number(0, INT64_MAX);
      if (!v) return std::unexpected(v.error());
      o.sim.seed = static_cast<uint64_t>(*v);
    } else if (flag == "--knob") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // Knob flags add up in o.sim.knobs; when two set the same knob of one operation, the later
      // one wins.
      if (auto err = ApplyKnobFlag(*v, o.sim.knobs)) return std::unexpected(*err);
    } else if (flag == "--access-log") {
      o.server.access_log = true;
    } else {
      return Fail(fmt::format("unknown argument \"{}\"", args[i]));
    }
  }
  // --help works without a world file, but it does not end the loop, so a bad argument beside it
  // still fails.
  if (!o.help && o.world.empty()) return Fail("--world FILE is required");
  return o;
}

}  // namespace obv::cloudsim
