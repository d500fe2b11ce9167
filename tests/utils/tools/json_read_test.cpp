/*
 * Parses small JSON bodies and reads them through JsonFields, whose chained typed reads fill
 * variables set beforehand and whose error is looked at once the reads are done. One test follows
 * a well-formed body with odd letter case, nulls and missing members; the other runs a table of
 * mistyped members and then bodies that are no object.
 */
#include "utils/tools/json_read.h"

#include <gtest/gtest.h>

namespace obv::tools {
namespace {

TEST(JsonRead, ReadsMembersIgnoringCaseAndLeavesAbsentOnesAlone) {
  auto body = ParseJsonObject(
      R"({"requestid":"r-1","PAGETOTAL":3,"Success":true,"Missing":null,
          "Hosts":{"host":[{"InstanceId":"i-1"},null,{"instanceid":"i-2"}]}})");
  ASSERT_TRUE(body.has_value());
  std::string rid, untouched = "keep";
  int64_t pages = 0;
  bool ok = false;
  JsonFields f(*body);
  // Missing is present but null, and that counts as absent: no error, and the preset "keep"
  // survives.
  f.Str("RequestId", rid).Int("PageTotal", pages).Bool("Success", ok).Str("Missing", untouched);
  const auto hosts = f.Array({"Hosts", "Host"});
  EXPECT_FALSE(f.Err());
  EXPECT_EQ(rid, "r-1");
  EXPECT_EQ(pages, 3);
  EXPECT_TRUE(ok);
  EXPECT_EQ(untouched, "keep");
  // The null element keeps its place, so "i-2" is at index 2. The size is asserted because the
  // lines below index into the list.
  ASSERT_EQ(hosts.size(), 3u);
  std::string id;
  JsonFields(*hosts[2]).Str("InstanceId", id);
  EXPECT_EQ(id, "i-2");
  JsonFields null_element(*hosts[1]);
  EXPECT_FALSE(null_element.Err());
  EXPECT_TRUE(f.Array({"Nothing", "Here"}).empty());
}

TEST(JsonRead, TypeMismatchesAndBadBodiesAreErrors) {
  // The last two rows sit around the int64 limit: 9223372036854775807 is the largest value and
  // reads, while 18446744073709551615 is valid JSON but does not fit.
  struct Case {
    const char* body;
    const char* want;  // part of the error text; empty: no error
  } cases[] = {
      {R"({"PageTotal":"3"})", "cannot unmarshal string into field PageTotal of type int64"},
      {R"({"PageTotal":1.5})", "cannot unmarshal number into field PageTotal of type int64"},
      {R"({"RequestId":7})", "cannot unmarshal number into field RequestId of type string"},
      {R"({"Success":"true"})", "of type bool"},
      {R"({"Hosts":[]})", "cannot unmarshal array into field Hosts of type object"},
      {R"({"Hosts":{"Host":{}}})", "into field Hosts.Host of type array"},
      {R"({"Hosts":{"Host":[1]}})", "cannot unmarshal number into an element of Hosts.Host"},
      {R"({"PageTotal":9223372036854775807})", ""},
      {R"({"PageTotal":18446744073709551615})", "of type int64"},
  };
  for (const auto& c : cases) {
    auto body = ParseJsonObject(c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    std::string rid;
    int64_t pages = 0;
    bool ok = false;
    JsonFields f(*body);
    f.Str("RequestId", rid).Int("PageTotal", pages).Bool("Success", ok);
    // The list itself is dropped; the call is there for the type errors it leaves in f.
    f.Array({"Hosts", "Host"});
    if (*c.want == '\0') {
      EXPECT_FALSE(f.Err()) << c.body;
    } else {
      ASSERT_TRUE(f.Err()) << c.body;
      EXPECT_NE(f.Err()->text().find(c.want), std::string::npos) << f.Err()->text();
    }
  }
  EXPECT_FALSE(ParseJsonObject("{").has_value());
  EXPECT_FALSE(ParseJsonObject("[1]").has_value());
  EXPECT_FALSE(ParseJsonObject("").has_value());
  // A null body parses to an object, so fields can be read from it as from any other.
  auto null_body = ParseJsonObject("null");
  ASSERT_TRUE(null_body.has_value());
  EXPECT_TRUE(null_body->is_object());
}

}  // namespace
}  // namespace obv::tools
