/*
 * Checks what is kept of a progress text, how many members count as bad and when the text counts
 * as damaged. ReadText gives the parser a padded buffer and copies the result into a Read, which
 * the table test compares as a whole. The second test looks at the parsed members directly, for
 * their order, for duplicates and for the raw text kept with each.
 */
#include "metrics/progress/progress_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <string>

namespace obv::metrics {
namespace {

// The defaults describe a clean result, so a case written as {} expects no members, none bad and
// no damage.
struct Read {
  std::map<std::string, std::string> members;
  size_t bad = 0;
  bool damaged = false;
  bool operator==(const Read&) const = default;
};

Read ReadText(std::string text) {
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text. The capacity is
  // passed along so the parser knows how much room there is.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  const auto parsed = ReadProgressMembers(text, text.capacity());
  Read r;
  // Copied into strings, as text ends with this call.
  for (const auto& m : parsed.members) r.members.emplace(m.key, m.value);
  r.bad = parsed.bad;
  r.damaged = parsed.damaged();
  return r;
}

TEST(ProgressJson, ReadsWhatParsesAndCountsTheRest) {
  using M = std::map<std::string, std::string>;
  const struct {
    std::string text;
    Read want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"a":"1","b":""})", {M{{"a", "1"}, {"b", ""}}}},
      {"  {\"a\" : \"1\" }\n", {M{{"a", "1"}}}},
      {R"({"a":"x\u0041\n"})", {M{{"a", "xA\n"}}}},
      // A value of another kind is left out, the others kept.
      {R"({"a":1,"b":"2","c":{"d":"e"},"f":["g"],"h":null,"i":true})", {M{{"b", "2"}}, 5, true}},
      // Not well-formed: member by member.
      {R"({"a":"1","b":x,"c":"3"})", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {R"({"a":"1","b":"\q","c":"3"})", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {R"({"a":"1","b":"\ud800","c":"3"})", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {"{\"a\":\"1\",\"b\":\"x\x01y\",\"c\":\"3\"}", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {"{\"a\":\"1\",\"b\":\"\xc3(\",\"c\":\"3\"}", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {R"({"a":"1","b":"2","c":"3)", {M{{"a", "1"}, {"b", "2"}}, 1, true}},
      {R"({"a":"1","b":"2")", {M{{"a", "1"}, {"b", "2"}}, 0, true}},
      {R"({"a":"1",,"b":"2",})", {M{{"a", "1"}, {"b", "2"}}, 1, true}},
      {R"({"a":"1","b":{"x":"}","y":[1,"]"]},"c":"3"})", {M{{"a", "1"}, {"c", "3"}}, 1, true}},
      {R"({"a":"1"} {"b":"2"})", {M{{"a", "1"}}, 0, true}},
      {R"({"a":"1" "b":"2"})", {{}, 1, true}},
      {R"(["a","1"])", {{}, 0, true}},
      {"\"a\"", {{}, 0, true}},
      {"  \n", {{}, 0, true}},
      {"garbage", {{}, 0, true}},
  };
  // Damage does not need a bad member: a text that only lacks its closing brace gives both
  // members, bad 0 and damaged true.
  for (const auto& c : cases) EXPECT_EQ(ReadText(c.text), c.want) << c.text;
}

TEST(ProgressJson, KeysComeOutSortedOnceEachTheLastWinning) {
  std::string text = R"({"b":"1","a":"2","b":"3","\u0061":"4"})";
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  const auto parsed = ReadProgressMembers(text, text.capacity());
  ASSERT_EQ(parsed.members.size(), 2u);
  EXPECT_EQ(parsed.members[0].key, "a");
  EXPECT_EQ(parsed.members[0].value, "4");
  // The raw member keeps the escape as written, although sorting and matching use the decoded key.
  EXPECT_EQ(parsed.members[0].json, R"("\u0061":"4")");
  EXPECT_EQ(parsed.members[1].key, "b");
  EXPECT_EQ(parsed.members[1].value, "3");
  EXPECT_FALSE(parsed.damaged());
}

}  // namespace
}  // namespace obv::metrics
