/*
 * Decodes paged answers at three levels: single envelope members into a PagedAnswer, whole answers
 * with nested lists through DecodePagedAnswer and DecodePagedList, and plain lists of entries
 * through DecodeListAnswer. Readers for the elements are passed in as lambdas; an error either
 * stays in the JsonFields they were given or is returned as a Status. Much of what is checked is
 * which of several errors in one body is reported, so the bodies often hold more than one.
 */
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
  // The body writes requestid, PAGESIZE and success in other cases than the error texts use, and
  // they still land in their members. Total and TotalCount differ by one, 450 and 451, so that
  // mixing them up would show.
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
  // A second reader on the same body starts with no error and no earlier reads. The body holds
  // PageSize 100 and NextToken "nt-2", so the 0 and the empty string below can only be the
  // defaults.
  JsonFields g(*body);
  ReadPagedAnswer(g, some, {kRequestId});
  EXPECT_EQ(some.RequestId, "r-1");
  EXPECT_EQ(some.PageSize, 0);
  EXPECT_EQ(some.NextToken, "");
}

// The last two rows have the same body with two bad members and differ only in the order of the
// field list. The field named first gives the error, whatever the order in the body.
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

struct Tag {
  std::string key;
};
struct Item {
  std::string id;
  std::vector<Tag> tags;
};
// Envelope members are inherited, so one object takes both them and the answer's own members.
struct ItemsAnswer : PagedAnswer {
  std::string note;
  std::vector<Item> items;
};

// A list of items, each with a nested list of tags.
Result<ItemsAnswer> DecodeItems(std::string_view body) {
  // A failed Note stays behind in f, while a failed list is returned from the lambda. That
  // difference decides which error the caller sees: the returned one goes first, then the one in
  // f.
  return DecodePagedAnswer<ItemsAnswer>(
      body, {kRequestId, kTotalCount}, [](JsonFields& f, ItemsAnswer& a) {
        f.Str("Note", a.note);
        // The path finds the list, and the separate name "Item" is what error texts put before a
        // member, as in "Item.Id".
        return ReadList(f, {"Items", "Item"}, "Item", a.items, [](JsonFields& e, Item& item) {
          e.Str("Id", item.id);
          // Returning the inner list's status carries a bad tag outwards: a numeric Key comes out
          // of DecodeItems as "Tags.Key", without the outer "Item".
          return ReadList(e, {"Tags"}, "Tags", item.tags,
                          [](JsonFields& t, Tag& tag) { t.Str("Key", tag.key); });
        });
      });
}

TEST(PagedAnswer, DecodesAListAnswer) {
  auto a = DecodeItems(
      R"({"RequestId":"r-1","TotalCount":2,"note":"n","Items":{"Item":[
          {"Id":"a","Tags":[{"Key":"k1"},{"Key":"k2"}]},null,{"id":"b"}]}})");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->RequestId, "r-1");
  EXPECT_EQ(a->TotalCount, 2);
  EXPECT_EQ(a->note, "n");
  // The size must be 3 before the elements are indexed.
  ASSERT_EQ(a->items.size(), 3u);  // a null element reads as an empty one
  EXPECT_EQ(a->items[0].id, "a");
  ASSERT_EQ(a->items[0].tags.size(), 2u);
  EXPECT_EQ(a->items[0].tags[1].key, "k2");
  EXPECT_EQ(a->items[1].id, "");
  EXPECT_EQ(a->items[2].id, "b");

  // A null body decodes to an answer with no items, not to an error.
  auto empty = DecodeItems("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());

  // The answer of one list and nothing else.
  struct TagsAnswer : PagedAnswer {
    std::vector<Tag> tags;
  };
  // The member pointer tells both the answer type to build and the vector to fill, so no lambda
  // for the whole answer is needed.
  auto tags = DecodePagedList(R"({"PageTotal":3,"Tags":{"Tag":[{"Key":"k"}]}})", {kPageTotal},
                              &TagsAnswer::tags, {"Tags", "Tag"}, "Tag",
                              [](JsonFields& t, Tag& tag) { t.Str("Key", tag.key); });
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->PageTotal, 3);
  ASSERT_EQ(tags->tags.size(), 1u);
  EXPECT_EQ(tags->tags[0].key, "k");
  // Same list, but Key is a number. The text has "Tag.Key", made from the element name and not
  // from the path Tags, Tag.
  auto bad = DecodePagedList(R"({"Tags":{"Tag":[{"Key":1}]}})", {kPageTotal}, &TagsAnswer::tags,
                             {"Tags", "Tag"}, "Tag",
                             [](JsonFields& t, Tag& tag) { t.Str("Key", tag.key); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("field Tag.Key of type string"), std::string::npos);
}

// Among the answer's own members the envelope goes before Note: with Note 3 and TotalCount "x" the
// error is TotalCount's, though Note stands first in the body. In the row with two items the first
// is fine, and the second one's Id still fails the whole decode.
TEST(PagedAnswer, TheErrorOfAListAnswer) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {"[1]", "json: "},
      // An element's error comes before the answer's own members' errors.
      {R"({"RequestId":5,"Items":{"Item":[{"Id":1}]}})", "field Item.Id of type string"},
      {R"({"RequestId":5,"Items":{"Item":[{"Id":"a","Tags":[{"Key":2}]}]}})",
       "field Tags.Key of type string"},
      {R"({"Items":{"Item":[{"Id":"a","Tags":[{"Key":"k"}]},{"Id":[]}]}})",
       "field Item.Id of type string"},
      {R"({"RequestId":5,"Note":3,"Items":{"Item":[{"Id":"a"}]}})",
       "field RequestId of type string"},
      {R"({"Note":3,"TotalCount":"x"})", "field TotalCount of type int64"},
      {R"({"Note":3})", "field Note of type string"},
      {R"({"Items":{"Item":[7]}})", "Items.Item"},
  };
  for (const auto& c : cases) {
    auto a = DecodeItems(c.body);
    ASSERT_FALSE(a.has_value()) << c.body;
    EXPECT_NE(a.error().text().find(c.err), std::string::npos)
        << c.body << ": " << a.error().text();
  }
}

namespace list_answer {

// The enclosing namespace keeps this Item and the DecodeItems below apart from those of the same
// name above.
struct Item {
  std::string id;
  std::vector<std::string> parts;
};

// Items at "Items.Item": "Id", and "Parts" whose elements must carry a string "P".
Result<ListAnswer<Item>> DecodeItems(std::string_view body) {
  // No answer type is declared here; the elements end up in the entries member of ListAnswer.
  return DecodeListAnswer<Item>(body, {kRequestId, kTotalCount}, {"Items", "Item"}, "Item",
                                [](JsonFields& f, Item& item) -> Status {
                                  f.Str("Id", item.id);
                                  for (const auto* p : f.Array({"Parts"})) {
                                    std::string part;
                                    JsonFields pf(*p, "Part");
                                    // Leaving at the first bad part keeps it out of item.parts. It
                                    // also lets the part's error overtake a bad Id, which only
                                    // waits in f.
                                    if (pf.Str("P", part).Err()) return pf.Err();
                                    item.parts.push_back(std::move(part));
                                  }
                                  // No error of its own to return; a bad Id is still reported from
                                  // f, as "Item.Id".
                                  return std::nullopt;
                                });
}

// The first entry writes "id" and the second "Id", and both are read. The second has no Parts,
// which leaves its vector empty without an error.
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

// Each row after the first drops one error from the row before: with P, Id and TotalCount all bad,
// P is reported; with P gone, Id; with an empty list, TotalCount.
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

}  // namespace list_answer
}  // namespace
}  // namespace obv::tools
