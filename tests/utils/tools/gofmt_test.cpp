/*
 * Pins the text forms that follow Go's fmt package: durations, floats as %v prints them, and JSON
 * values, maps and lists. Each formatter is a plain function from value to text, checked against
 * literal results.
 */
#include "utils/tools/gofmt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace obv::tools {
namespace {

using namespace std::chrono;

// Below one second a single unit is used (ns, µs or ms); from one second on, hours, minutes and
// seconds, with zero units kept after the largest: 3600 s is 1h0m0s. The bytes \xc2\xb5 are the
// micro sign in UTF-8.
TEST(GoFormat, Durations) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(12), "12\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {milliseconds(123004), "2m3.004s"},
      {seconds(3600), "1h0m0s"},
      {hours(26) + minutes(3) + milliseconds(1), "26h3m0.001s"},
      {-milliseconds(250), "-250ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// The exponent form starts at 1e6 and below 1e-4: 123456 and 0.0001 stay plain, 1234567 and
// 0.00001 do not.
TEST(GoFormat, FloatsAsPercentV) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {5, "5"},
      {2.5, "2.5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1700000000, "1.7e+09"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text) << c.v;
}

TEST(GoFormat, JsonValuesAndContainers) {
  const auto j = nlohmann::json::parse(
      R"({"s":"x","n":7,"b":true,"z":null,"o":{"b":1,"a":"q"},"l":[1,"two"]})");
  EXPECT_EQ(FormatJsonValue(j["s"]), "x");
  EXPECT_EQ(FormatJsonValue(j["n"]), "7");
  EXPECT_EQ(FormatJsonValue(j["b"]), "true");
  EXPECT_EQ(FormatJsonValue(j["z"]), "<nil>");
  // Keys come out sorted, whatever their order in the JSON text, and strings inside containers
  // carry no quotes.
  EXPECT_EQ(FormatJsonValue(j["o"]), "map[a:q b:1]");
  EXPECT_EQ(FormatJsonValue(j["l"]), "[1 two]");
  EXPECT_EQ(FormatMap(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatList({"./obv-exporter", "x"}), "[./obv-exporter x]");
}

}  // namespace
}  // namespace obv::tools
