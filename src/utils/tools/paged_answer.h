// The members that the cloud's list answers share, decoded once: the request id, the paging
// counters, the status members and the next-page token. An answer's own record derives from
// PagedAnswer and names the members it carries; they are read in the order named (the first
// type error met is the one reported), ignoring letter case, as JsonFields reads them.
// Stateless; any task.
//   struct HostsAnswer : tools::PagedAnswer { std::vector<Host> hosts; };
//   auto answer = tools::DecodePagedList(body, {kRequestId, kPageTotal}, &HostsAnswer::hosts,
//       {"Hosts", "Host"}, "Host", [](tools::JsonFields& h, Host& host) { h.Str("Id", host.Id); });
// DecodeListAnswer is the same for an answer whose only list is its entries:
//   auto hosts = tools::DecodeListAnswer<Host>(body, {tools::PagedField::kRequestId},
//       {"Hosts", "Host"}, "Host", [](tools::JsonFields& f, Host& h) -> Status { ... });
// SeenTokens keeps the next-page tokens (or markers) one walk was handed, so that a walk whose
// service hands out a token again (A, B, A) stops instead of going round for ever.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/tools/error.h"
#include "utils/tools/json_read.h"

namespace obv::tools {

struct PagedAnswer {
  std::string RequestId;
  int64_t PageSize = 0;
  int64_t PageNumber = 0;
  int64_t PageTotal = 0;   // pages
  int64_t Total = 0;       // entries, next to PageTotal
  int64_t TotalCount = 0;  // entries
  int64_t Code = 0;
  int64_t ErrorCode = 0;
  bool Success = false;
  std::string NextToken;
};

// One member of PagedAnswer, named as in the answer.
enum class PagedField {
  kRequestId,
  kPageSize,
  kPageNumber,
  kPageTotal,
  kTotal,
  kTotalCount,
  kCode,
  kErrorCode,
  kSuccess,
  kNextToken,
};

// Reads the named members of f's object into out; a type error is kept in f.Err().
JsonFields& ReadPagedAnswer(JsonFields& f, PagedAnswer& out,
                            std::initializer_list<PagedField> fields);

// Appends the elements of the array at path (objects on the way, as JsonFields::Array) to
// items, each read by read(JsonFields& element, Item&), which may return a Status of its own;
// the element's type errors name `where`. The first element that does not read ends the list
// with its error; errors of f itself stay in f.Err().
template <typename Item, typename Read>
Status ReadList(JsonFields& f, std::initializer_list<std::string_view> path,
                const std::string& where, std::vector<Item>& items, Read&& read) {
  for (const auto* e : f.Array(path)) {
    Item item;
    JsonFields ef(*e, where);
    if constexpr (std::is_same_v<std::invoke_result_t<Read&, JsonFields&, Item&>, Status>) {
      if (Status err = read(ef, item)) return err;
    } else {
      read(ef, item);
    }
    if (ef.Err()) return ef.Err();
    items.push_back(std::move(item));
  }
  return std::nullopt;
}

// A list answer: the body as a JSON object (ParseJsonObject), the paging members `fields`
// read into an Answer (a PagedAnswer), then rest(JsonFields&, Answer&) -> Status for its other
// members. The error rest returns comes first, then the first type error of the members.
template <typename Answer, typename Rest>
Result<Answer> DecodePagedAnswer(std::string_view body, std::initializer_list<PagedField> fields,
                                 Rest&& rest) {
  auto root = ParseJsonObject(body);
  if (!root) return std::unexpected(std::move(root.error()));
  Answer out;
  JsonFields f(*root);
  ReadPagedAnswer(f, out, fields);
  if (Status err = rest(f, out)) return std::unexpected(std::move(*err));
  if (f.Err()) return std::unexpected(*f.Err());
  return out;
}

// A list answer of paging members and one list: DecodePagedAnswer whose rest is the ReadList
// of path into answer.*items.
template <typename Answer, typename Item, typename Read>
Result<Answer> DecodePagedList(std::string_view body, std::initializer_list<PagedField> fields,
                               std::vector<Item> Answer::*items,
                               std::initializer_list<std::string_view> path,
                               const std::string& where, Read&& read) {
  return DecodePagedAnswer<Answer>(body, fields, [&](JsonFields& f, Answer& out) {
    return ReadList(f, path, where, out.*items, read);
  });
}

// A list answer whose only list is its entries.
template <typename Entry>
struct ListAnswer : PagedAnswer {
  std::vector<Entry> entries;
};

template <typename Entry, typename Read>
Result<ListAnswer<Entry>> DecodeListAnswer(std::string_view body,
                                           std::initializer_list<PagedField> fields,
                                           std::initializer_list<std::string_view> path,
                                           std::string_view where, Read&& read) {
  return DecodePagedList<ListAnswer<Entry>>(body, fields, &ListAnswer<Entry>::entries, path,
                                            std::string(where), read);
}

// The tokens of one paged walk; owned by that walk's task.
class SeenTokens {
 public:
  // Whether this walk was handed token before; remembers it otherwise.
  bool Repeated(std::string_view token) { return !seen_.emplace(token).second; }

 private:
  std::unordered_set<std::string> seen_;
};

}  // namespace obv::tools
