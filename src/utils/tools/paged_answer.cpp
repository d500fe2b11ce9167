/*
 * Decodes chosen members of a paged answer through a table whose rows pair a JSON key with a
 * pointer to the member it fills. ReadPagedAnswer takes the caller's fields in order, uses each as
 * a row index, and std::visit picks the string, integer or boolean reader from the pointer's type.
 */
#include "utils/tools/paged_answer.h"

#include <array>
#include <string_view>
#include <variant>

namespace obv::tools {
namespace {

struct Member {
  std::string_view key;
  std::variant<std::string PagedAnswer::*, int64_t PagedAnswer::*, bool PagedAnswer::*> field;
};

// Indexed by PagedField.
constexpr std::array<Member, 10> kMembers{{
    {"RequestId", &PagedAnswer::RequestId},
    {"PageSize", &PagedAnswer::PageSize},
    {"PageNumber", &PagedAnswer::PageNumber},
    {"PageTotal", &PagedAnswer::PageTotal},
    {"Total", &PagedAnswer::Total},
    {"TotalCount", &PagedAnswer::TotalCount},
    {"Code", &PagedAnswer::Code},
    {"ErrorCode", &PagedAnswer::ErrorCode},
    {"Success", &PagedAnswer::Success},
    {"NextToken", &PagedAnswer::NextToken},
}};
// Checks the row count only: a row out of enum order still compiles but reads another field's key,
// so keep both lists in the same order.
static_assert(kMembers.size() == static_cast<size_t>(PagedField::kNextToken) + 1);

struct ReadInto {
  JsonFields& f;
  PagedAnswer& out;
  std::string_view key;
  void operator()(std::string PagedAnswer::*m) const { f.Str(key, out.*m); }
  void operator()(int64_t PagedAnswer::*m) const { f.Int(key, out.*m); }
  void operator()(bool PagedAnswer::*m) const { f.Bool(key, out.*m); }
};

}  // namespace

JsonFields& ReadPagedAnswer(JsonFields& f, PagedAnswer& out,
                            std::initializer_list<PagedField> fields) {
  for (const PagedField field : fields) {
    const Member& m = kMembers[static_cast<size_t>(field)];
    std::visit(ReadInto{f, out, m.key}, m.field);
  }
  return f;
}

}  // namespace obv::tools
