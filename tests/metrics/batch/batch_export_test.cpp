#include "metrics/batch/batch_export.h"

#include <gtest/gtest.h>

namespace obv::metrics {
namespace {

TEST(BatchExportDecoder, DecodesEveryFieldOfTheAnswer) {
  std::string body = R"({
    "Message": "ok", "Code": 200, "Success": true, "RequestId": "req-1",
    "Cursor": "next", "Length": 2, "Anchor": 7, "HasNext": true,
    "Unknown": {"nested": [1, 2, {"x": null}]},
    "DataResults": [
      {"Namespace": "nbx_vmk_dashboard", "Metric": "cpu_total", "Period": 60,
       "Timestamp": 1700000000999, "LogTime": 1700000001000,
       "Dimensions": [{"Label": "instanceId", "Value": "i-1"}, {"Label": "device", "Value": "/dev/vda1"}],
       "Associated": {"k": "v"},
       "Measurements": {"Average": 1.5, "Maximum": 2, "Region": "rg-1", "flag": true,
                        "none": null, "obj": {"a": 1}, "arr": [1], "esc": "a\"b\u00e9"}},
      {"Namespace": "nbx_vmk_dashboard", "Measurements": null, "Dimensions": null}
    ]})";
  BatchExportDecoder decoder;
  auto got = decoder.Decode(body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const BEResponse& r = **got;
  EXPECT_EQ(r.Message, "ok");
  EXPECT_EQ(r.Code, 200);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.RequestID, "req-1");
  EXPECT_EQ(r.Cursor, "next");
  EXPECT_EQ(r.Length, 2);
  EXPECT_EQ(r.Anchor, 7);
  EXPECT_TRUE(r.HasNext);
  EXPECT_TRUE(r.HasDataResults);
  ASSERT_EQ(r.DataResults.size(), 2u);

  const BEMetricStat& a = r.DataResults[0];
  EXPECT_EQ(a.Namespace, "nbx_vmk_dashboard");
  EXPECT_EQ(a.Metric, "cpu_total");
  EXPECT_EQ(a.Period, 60);
  EXPECT_EQ(a.Timestamp, 1700000000999);
  EXPECT_EQ(a.LogTime, 1700000001000);
  ASSERT_EQ(a.Dimensions.size(), 2u);
  EXPECT_EQ(a.Dimensions[1].Label, "device");
  EXPECT_EQ(a.Dimensions[1].Value, "/dev/vda1");
  ASSERT_EQ(a.Associated.size(), 1u);
  EXPECT_EQ(a.Associated[0].Value, "v");
  EXPECT_TRUE(a.HasMeasurements);
  ASSERT_EQ(a.Measurements.size(), 8u);
  EXPECT_EQ(a.Measurements[0].Key, "Average");
  EXPECT_EQ(a.Measurements[0].Value.number, 1.5);
  EXPECT_TRUE(a.Measurements[1].Value.IsNumber());  // integers are numbers too
  EXPECT_EQ(a.Measurements[2].Value.text, "rg-1");
  EXPECT_EQ(a.Measurements[3].Value.type, BEValue::Type::Bool);
  EXPECT_EQ(a.Measurements[4].Value.type, BEValue::Type::Null);
  EXPECT_EQ(a.Measurements[5].Value.type, BEValue::Type::Object);
  EXPECT_EQ(a.Measurements[6].Value.type, BEValue::Type::Array);
  EXPECT_EQ(a.Measurements[7].Value.text, "a\"b\xC3\xA9");

  const BEMetricStat& b = r.DataResults[1];
  EXPECT_FALSE(b.HasMeasurements);
  EXPECT_TRUE(b.Dimensions.empty());
}

TEST(BatchExportDecoder, TellsAbsentNullAndEmptyRecordListsApart) {
  struct Case {
    std::string body;
    bool has;
  };
  for (const Case& c : {Case{R"({"Code":200})", false}, Case{R"({"DataResults":null})", false},
                        Case{R"({"DataResults":[]})", true}}) {
    BatchExportDecoder decoder;
    std::string body = c.body;
    auto got = decoder.Decode(body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ((*got)->HasDataResults, c.has) << c.body;
    EXPECT_TRUE((*got)->DataResults.empty());
  }
}

TEST(BatchExportDecoder, MemberNamesIgnoreCase) {
  std::string body = R"({"code":200,"success":true,"dataresults":[{"timestamp":5,
    "dimensions":[{"label":"a","value":"b"}],"measurements":{"Average":1}}]})";
  BatchExportDecoder decoder;
  auto got = decoder.Decode(body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)->Code, 200);
  ASSERT_EQ((*got)->DataResults.size(), 1u);
  EXPECT_EQ((*got)->DataResults[0].Timestamp, 5);
  EXPECT_EQ((*got)->DataResults[0].Dimensions[0].Value, "b");
}

// The error names the innermost member of the answer or of a record it was met in; errors of
// a record outside its members are met in "DataResults", of the answer outside its members in
// "BEResponse", and of the document as a whole in "body".
TEST(BatchExportDecoder, RefusesBodiesThatAreNotTheAnswer) {
  const struct {
    std::string body;
    std::string_view where;
  } cases[] = {
      {"", "body"},
      {"not json", "body"},
      {"[1,2]", "body"},
      {R"({"Code":"200"})", "Code"},
      {R"({"Length":1.5})", "Length"},
      {R"({"Success":1})", "Success"},
      {R"({"RequestId":5})", "RequestId"},
      {R"({"DataResults":{}})", "DataResults"},
      {R"({"DataResults":[1]})", "DataResults"},
      {R"({"DataResults":[{"Namespace":1}]})", "Namespace"},
      {R"({"DataResults":[{"Timestamp":1.5}]})", "Timestamp"},
      {R"({"DataResults":[{"Dimensions":{"a":1}}]})", "Dimensions"},
      {R"({"DataResults":[{"Dimensions":[{"Label":1}]}]})", "Dimensions"},
      {R"({"DataResults":[{"Associated":{"k":1}}]})", "Associated"},
      {R"({"DataResults":[{"Measurements":[1]}]})", "Measurements"},
      {R"({"DataResults":[{"Period":60},{"LogTime":"x"}]})", "LogTime"},
      {R"({"DataResults":[{"Period":60}],"HasNext":"no"})", "HasNext"},
      {R"({"DataResults":[{"Period":60,}]})", "DataResults"},
      {R"({"Code":200,})", "BEResponse"},
      {R"({"Code":200)", "body"},
      {R"({"Code":200} x)", "body"},
  };
  for (const auto& c : cases) {
    BatchExportDecoder decoder;
    std::string body = c.body;
    auto got = decoder.Decode(body);
    EXPECT_FALSE(got.has_value()) << c.body;
    if (!got) {
      EXPECT_TRUE(got.error().text().starts_with("decode BatchExport answer " +
                                                 std::string(c.where) + ": "))
          << c.body << " -> " << got.error().text();
    }
  }
}

// Times are read by a fast path for plain digits; every other integer form goes the long way.
TEST(BatchExportDecoder, IntegerForms) {
  struct Case {
    std::string text;
    int64_t want;  // ignored when refused
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"7", 7, true},
      {"60", 60, true},
      {"1700000000999", 1700000000999, true},
      {"9999999999999999", 9999999999999999, true},
      {"12345678901234567", 12345678901234567, true},
      {"9223372036854775807", INT64_MAX, true},
      {"-5", -5, true},
      {"42 ", 42, true},
      {"9223372036854775808", 0, false},
      {"0123", 0, false},
      {"1.5", 0, false},
      {"1e3", 0, false},
      {"12a4", 0, false},
  };
  for (const Case& c : cases) {
    std::string body = R"({"DataResults":[{"Timestamp":)" + c.text + R"(,"Period":60}]})";
    BatchExportDecoder decoder;
    auto got = decoder.Decode(body);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((*got)->DataResults[0].Timestamp, c.want) << c.text;
      EXPECT_EQ((*got)->DataResults[0].Period, 60) << c.text;
    }
  }
}

TEST(BatchExportDecoder, RepairsInvalidUtf8InsteadOfRefusingTheBatch) {
  std::string body =
      "{\"Code\":200,\"DataResults\":[{\"Dimensions\":[{\"Label\":\"host\","
      "\"Value\":\"ab\xff\xfe"
      "cd\"}]}]}";
  BatchExportDecoder decoder;
  auto got = decoder.Decode(body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)->DataResults[0].Dimensions[0].Value,
            "ab\xEF\xBF\xBD"
            "cd");
}

TEST(BatchExportDecoder, ReuseReplacesThePreviousAnswer) {
  BatchExportDecoder decoder;
  std::string first = R"({"Cursor":"c1","DataResults":[{"Metric":"a"},{"Metric":"b"}]})";
  ASSERT_TRUE(decoder.Decode(first).has_value());
  std::string second = R"({"Cursor":"c2","DataResults":[{"Metric":"z"}]})";
  auto got = decoder.Decode(second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Cursor, "c2");
  ASSERT_EQ((*got)->DataResults.size(), 1u);
  EXPECT_EQ((*got)->DataResults[0].Metric, "z");
  EXPECT_EQ(FormatBEResponse(**got), "&{ 0 false  c2 0 0 false [1 records]}");
}

}  // namespace
}  // namespace obv::metrics
