// Reading and writing the progress file's JSON object (cursor key -> cursor text) without a
// document of every member: members are read as spans of the file's text, copied through as
// bytes, and only the entries a collector changes are escaped anew. A damaged text gives the
// members that still parse; the others are counted. Stateless; any task.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/tools/atomic_file.h"

namespace obv::metrics {

// One member as the file has it. The views point into the file's text, or into the storage of
// the ProgressMembers that holds the member when the text had escapes or spaces.
struct ProgressMember {
  std::string_view key;    // the key's text
  std::string_view value;  // the cursor text
  std::string_view json;   // "key":"value", escaped as written
};

struct ProgressMembers {
  // Sorted by key, one per key (the last one in the file wins, as any JSON reader takes it).
  std::vector<ProgressMember> members;
  // Members left out (a value that is not text, a member that does not parse).
  size_t bad = 0;
  // The first problem met; empty when the text is one JSON object of text members.
  std::string error;
  std::deque<std::string> storage;

  bool damaged() const { return !error.empty(); }
};

// The members of a progress file's content. The content must be readable for
// simdjson::SIMDJSON_PADDING bytes beyond its end (capacity counts from content.data()).
// An empty content or "null" has no members and no problem.
ProgressMembers ReadProgressMembers(std::string_view content, size_t capacity);

// An entry of the cursor cache to write.
struct ProgressEntry {
  std::string key;
  std::string value;
  bool own = false;  // the saving collector's: replaces the file's member of the same key
};

// Writes one JSON object: the members and the entries (both sorted by key) merged by key. Where
// both have a key, an own entry replaces the member, and a member replaces an entry that is not
// own. Gives the number of members written.
size_t WriteProgressMembers(tools::AtomicFile& out, std::span<const ProgressMember> members,
                            std::span<const ProgressEntry> entries);

}  // namespace obv::metrics
