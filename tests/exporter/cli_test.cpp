/*
 * Runs ParseArgs over two tables of command lines, one that must parse and one that must be
 * refused, then checks the texts returned by Usage and VersionLine. Each row lists only the
 * arguments; the loops put a program name in front and use the printed list to label failures.
 */
#include "exporter/cli.h"

#include <gtest/gtest.h>

#include <regex>

namespace obv::exporter {
namespace {

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    Command command;
    std::string conf_path;
    bool probe;
  };
  // The rows fix a precedence: help beats version, and version beats the config check. A bare file
  // name belongs to --check-config even when --probe stands between them or comes first. The "="
  // form accepts a name with a leading dash, such as "-odd.yml".
  const Case cases[] = {
      {{}, Command::kRun, "", false},
      {{"--help"}, Command::kHelp, "", false},
      {{"-h"}, Command::kHelp, "", false},
      {{"--version"}, Command::kVersion, "", false},
      {{"--version", "--help"}, Command::kHelp, "", false},
      {{"--check-config", "--version"}, Command::kVersion, "", false},
      {{"--check-config"}, Command::kCheckConfig, "", false},
      {{"--check-config", "a.yml"}, Command::kCheckConfig, "a.yml", false},
      {{"--check-config=a.yml"}, Command::kCheckConfig, "a.yml", false},
      {{"--check-config=-odd.yml"}, Command::kCheckConfig, "-odd.yml", false},
      {{"--check-config", "--probe"}, Command::kCheckConfig, "", true},
      {{"--probe", "--check-config"}, Command::kCheckConfig, "", true},
      {{"--check-config", "a.yml", "--probe"}, Command::kCheckConfig, "a.yml", true},
      {{"--check-config", "--probe", "a.yml"}, Command::kCheckConfig, "a.yml", true},
      {{"--probe", "a.yml", "--check-config"}, Command::kCheckConfig, "a.yml", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"obv-exporter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = ParseArgs(args);
    const std::string name = ::testing::PrintToString(c.args);
    // Stops the test at the first row that fails to parse, because the checks below dereference
    // the result. The streamed error() is evaluated only on failure, when there is an error to
    // read.
    ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error();
    EXPECT_EQ(parsed->command, c.command) << name;
    EXPECT_EQ(parsed->conf_path, c.conf_path) << name;
    EXPECT_EQ(parsed->probe, c.probe) << name;
  }
}

TEST(ParseArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the message
  };
  // --help does not hide a bad option beside it. An empty file name is refused in both spellings,
  // whereas --check-config with no name parses and leaves conf_path empty.
  const Case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--check-config", "-x"}, "unknown option \"-x\""},
      {{"--help", "--bogus"}, "unknown option \"--bogus\""},
      {{"--probe"}, "--probe goes with --check-config"},
      {{"a.yml"}, "unexpected argument \"a.yml\""},
      {{"--check-config", "a.yml", "b.yml"}, "one file, not \"a.yml\" and \"b.yml\""},
      {{"--check-config="}, "empty file name"},
      {{"--check-config", ""}, "empty file name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"obv-exporter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = ParseArgs(args);
    const std::string name = ::testing::PrintToString(c.args);
    ASSERT_FALSE(parsed.has_value()) << name;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << name << ": " << parsed.error();
  }
}

TEST(Usage, NamesEveryOptionAndTheSearchOrder) {
  const std::string usage = Usage();
  for (const char* text : {"--help", "--version", "--check-config [FILE]", "--probe"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
  // The leading dot matters: without it the search could also match inside the longer /home/obv
  // path.
  const size_t local = usage.find("./configs/product.yml");
  const size_t external = usage.find("/home/obv/configs/product.yml");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(external, std::string::npos);
  EXPECT_LT(local, external);
}

TEST(VersionLine, NamesTheVersionAndTheRevision) {
  // regex_match must cover the whole string, so a trailing newline or an 11-digit revision fails.
  // A version change needs this pattern changed too.
  EXPECT_TRUE(std::regex_match(
      VersionLine(), std::regex(R"(obv-exporter 0\.9\.0 \(revision ([0-9a-f]{12}|unknown)\))")))
      << VersionLine();
}

}  // namespace
}  // namespace obv::exporter
