/*
 * Turns the command line into CliOptions and builds the usage and version texts. ParseArgs first
 * gathers flags and file names from the whole line and only then ranks them, so the order of the
 * options does not matter.
 */
#include "exporter/cli.h"

#include <fmt/format.h>

#include "exporter/app.h"
#include "utils/version/version.h"

namespace obv::exporter {

std::expected<CliOptions, std::string> ParseArgs(const std::vector<std::string>& args) {
  bool help = false, version = false, check = false, probe = false;
  std::vector<std::string> files;
  // Starts behind the program name; an empty args gives the plain run.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check-config") {
      check = true;
    } else if (arg.starts_with("--check-config=")) {
      check = true;
      // "--check-config=" with nothing behind it stores an empty name, which is refused further
      // down.
      files.push_back(arg.substr(std::string_view("--check-config=").size()));
    } else if (arg == "--probe") {
      // A lone "-" is not an option and counts as a file name.
      probe = true;
    } else if (arg.starts_with("-") && arg != "-") {
      // Returns at once, so an unknown option is an error even next to --help.
      return std::unexpected(fmt::format("unknown option \"{}\"", arg));
    } else {
      files.push_back(arg);
    }
  }
  CliOptions o;
  // Help and version return before stray file names are judged.
  if (help) {
    o.command = Command::kHelp;
    return o;
  }
  if (version) {
    o.command = Command::kVersion;
    return o;
  }
  if (!check) {
    if (probe) return std::unexpected("--probe goes with --check-config");
    if (!files.empty()) return std::unexpected(fmt::format("unexpected argument \"{}\"", files[0]));
    return o;
  }
  // Both spellings fill the same list, so "--check-config=a b" counts as two files.
  if (files.size() > 1)
    return std::unexpected(
        fmt::format("--check-config takes one file, not \"{}\" and \"{}\"", files[0], files[1]));
  // An empty conf_path means the search of a start, so an empty name must not get through as one.
  if (!files.empty() && files[0].empty()) return std::unexpected("--check-config: empty file name");
  o.command = Command::kCheckConfig;
  o.conf_path = files.empty() ? "" : files[0];
  o.probe = probe;
  return o;
}

std::string Usage() {
  return fmt::format(
      "usage: obv-exporter [--check-config [FILE] [--probe]] [--version] [--help]\n"
      "\n"
      "Without options the exporter runs: one collector per credential of its configuration,\n"
      "until SIGINT or SIGTERM.\n"
      "\n"
      "  --check-config [FILE]  check the configuration FILE (default: the one a start would\n"
      "                         read) as a start would, print each collector's account, access\n"
      "                         key id, products, metrics and receiver, secrets masked; exit 0\n"
      "                         when the exporter would start, 255 when it would refuse to\n"
      "  --probe                with --check-config: also sign one cheap call per credential\n"
      "                         (DescribeMetricMetaList, one item) and report its outcome\n"
      "  --version              print the version and the revision it was built from\n"
      "  --help, -h             print this text\n"
      "\n"
      "Configuration: {} (relative to the working folder),\n"
      "else {}.\n",
      kLocalConf, kExternalConf);
}

std::string VersionLine() {
  return fmt::format("obv-exporter {} (revision {})", Version(), Revision());
}

}  // namespace obv::exporter
