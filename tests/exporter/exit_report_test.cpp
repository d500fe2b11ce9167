#include "exporter/exit_report.h"

#include <gtest/gtest.h>

#include <exception>

#include "support/test_app.h"

namespace obv::exporter {
namespace {

// A fault nothing caught still leaves the exit report in the log before the process ends.
TEST(ExitReportDeathTest, UnexpectedFaultRunsTheReport) {
  testing::TestApp t;
  const std::vector<std::string> args = {"obv-exporter", "x"};
  EXPECT_DEATH(
      {
        ReportUnexpectedFaults(t.app(), args);
        std::terminate();
      },
      "unexpected fault in the main routine");
  EXPECT_TRUE(t.Logged("ERROR PID:"));
  EXPECT_TRUE(t.Logged("with args:[obv-exporter x], exception stack info:"));
}

}  // namespace
}  // namespace obv::exporter
