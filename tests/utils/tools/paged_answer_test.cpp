#include "utils/tools/paged_answer.h"

#include <gtest/gtest.h>

namespace obv::tools {
namespace {

using enum PagedField;

TEST(PagedAnswer, ReadsTheNamedMembersIgnoringCase) {
  auto body = ParseJsonObject(
      R"({"requestid":"r-1","PAGESIZE":100,"PageNumber":2,"PageTotal":5,"Total":450,
          "TotalCount":451,"Code":200,"ErrorCode":0,"success":true,"NextToken":"nt-2"})");
  ASSERT_TRUE(body.has_value());
  PagedAnswer all;
  JsonFields f(*body);
  ReadPagedAnswer(f, all,
                  {kRequestId, kPageSize, kPageNumber, kPageTotal, kTotal, kTotalCount, kCode,
                   kErrorCode, kSuccess, kNextToken});
  EXPECT_FALSE(f.Err());
  EXPECT_EQ(all.RequestId, "r-1");
  EXPECT_EQ(all.PageSize, 100);
  EXPECT_EQ(all.PageNumber, 2);
  EXPECT_EQ(all.PageTotal, 5);
  EXPECT_EQ(all.Total, 450);
  EXPECT_EQ(all.TotalCount, 451);
  EXPECT_EQ(all.Code, 200);
  EXPECT_TRUE(all.Success);
  EXPECT_EQ(all.NextToken, "nt-2");

  // Members not named are not read.
  PagedAnswer some;
  JsonFields g(*body);
  ReadPagedAnswer(g, some, {kRequestId});
  EXPECT_EQ(some.RequestId, "r-1");
  EXPECT_EQ(some.PageSize, 0);
  EXPECT_EQ(some.NextToken, "");
}

TEST(PagedAnswer, TypeErrorsInTheOrderNamed) {
  struct Case {
    const char* body;
    std::initializer_list<PagedField> fields;
    const char* err;  // empty: none
  } cases[] = {
      // A member that is not named is not checked.
      {R"({"Code":"OK","RequestId":"r"})", {kRequestId}, ""},
      {R"({"Code":"OK"})", {kCode}, "field Code of type int64"},
      {R"({"Success":"yes"})", {kSuccess}, "field Success of type bool"},
      {R"({"NextToken":5})", {kNextToken}, "field NextToken of type string"},
      {R"({"TotalCount":"x","RequestId":5})",
       {kTotalCount, kRequestId},
       "field TotalCount of type int64"},
      {R"({"TotalCount":"x","RequestId":5})",
       {kRequestId, kTotalCount},
       "field RequestId of type string"},
  };
  for (const auto& c : cases) {
    auto body = ParseJsonObject(c.body);
    ASSERT_TRUE(body.has_value());
    PagedAnswer out;
    JsonFields f(*body);
    ReadPagedAnswer(f, out, c.fields);
    if (std::string(c.err).empty()) {
      EXPECT_FALSE(f.Err()) << c.body;
    } else {
      ASSERT_TRUE(f.Err()) << c.body;
      EXPECT_NE(f.Err()->text().find(c.err), std::string::npos) << f.Err()->text();
    }
  }
}

struct Item {
  std::string id;
  std::vector<std::string> parts;
};

// Items at "Items.Item": "Id", and "Parts" whose elements must carry a string "P".
Result<ListAnswer<Item>> DecodeItems(std::string_view body) {
  return DecodeListAnswer<Item>(body, {kRequestId, kTotalCount}, {"Items", "Item"}, "Item",
                                [](JsonFields& f, Item& item) -> Status {
                                  f.Str("Id", item.id);
                                  for (const auto* p : f.Array({"Parts"})) {
                                    std::string part;
                                    JsonFields pf(*p, "Part");
                                    if (pf.Str("P", part).Err()) return pf.Err();
                                    item.parts.push_back(std::move(part));
                                  }
                                  return std::nullopt;
                                });
}

TEST(ListAnswer, DecodesTheMembersAndEveryEntry) {
  auto answer = DecodeItems(
      R"({"RequestId":"r-1","TotalCount":2,"Items":{"Item":[{"id":"a","Parts":[{"P":"x"}]},{"Id":"b"}]}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->RequestId, "r-1");
  EXPECT_EQ(answer->TotalCount, 2);
  ASSERT_EQ(answer->entries.size(), 2u);
  EXPECT_EQ(answer->entries[0].id, "a");
  EXPECT_EQ(answer->entries[0].parts, std::vector<std::string>{"x"});
  EXPECT_EQ(answer->entries[1].id, "b");
  EXPECT_TRUE(DecodeItems("null").has_value());
}

TEST(ListAnswer, TheFirstErrorEndsTheDecode) {
  struct Case {
    const char* body;
    const char* err;
  } cases[] = {
      {"{cut", "parse error"},
      // The reader's own error before its element's, the element's before the envelope's.
      {R"({"TotalCount":"x","Items":{"Item":[{"Id":5,"Parts":[{"P":1}]}]}})",
       "field Part.P of type string"},
      {R"({"TotalCount":"x","Items":{"Item":[{"Id":5}]}})", "field Item.Id of type string"},
      {R"({"TotalCount":"x","Items":{"Item":[]}})", "field TotalCount of type int64"},
  };
  for (const auto& c : cases) {
    auto answer = DecodeItems(c.body);
    ASSERT_FALSE(answer.has_value()) << c.body;
    EXPECT_NE(answer.error().text().find(c.err), std::string::npos) << answer.error().text();
  }
}

}  // namespace
}  // namespace obv::tools
