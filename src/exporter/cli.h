// The exporter's command line: no argument runs the exporter; --help, --version and
// --check-config [FILE] [--probe] do one thing and exit. ParseArgs is pure, so that the options
// can be tested.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace obv::exporter {

enum class Command { kRun, kHelp, kVersion, kCheckConfig };

struct CliOptions {
  Command command = Command::kRun;
  std::string conf_path;  // --check-config FILE; empty: the search of a start
  bool probe = false;     // --check-config --probe: one signed call per credential
};

// Exit status of a command line that cannot be understood.
inline constexpr int kUsageExit = 2;

// args[0] is the program. --help wins over --version, which wins over --check-config.
// "--check-config=FILE" works too. The error says what is wrong with the command line.
std::expected<CliOptions, std::string> ParseArgs(const std::vector<std::string>& args);

// The usage text: options and where the configuration is looked for.
std::string Usage();
// "obv-exporter <version> (revision <revision>)".
std::string VersionLine();

}  // namespace obv::exporter
