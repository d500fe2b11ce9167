#include "metrics/progress/progress_json.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace obv::metrics {
namespace {

namespace od = simdjson::ondemand;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// Just past the closing quote of the string that opens at p (a quote); nullptr when the string
// does not close before end.
const char* StringEnd(const char* p, const char* end) {
  const char* s = p + 1;
  while (s < end) {
    const auto* quote = static_cast<const char*>(std::memchr(s, '"', end - s));
    if (quote == nullptr) return nullptr;
    size_t backslashes = 0;
    for (const char* b = quote; b > p + 1 && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    s = quote + 1;
  }
  return nullptr;
}

bool HasEscape(std::string_view token) { return token.find('\\') != std::string_view::npos; }
std::string_view Inner(std::string_view token) { return token.substr(1, token.size() - 2); }

std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

void LeaveOut(ProgressMembers& out, std::string_view why) {
  ++out.bad;
  if (out.error.empty()) out.error = why;
}

// The member of key_json and value_json (both whole string tokens), its key and value given
// unescaped; copied to the storage when they do not stand in the text as they are.
void Add(ProgressMembers& out, std::string_view key_json, std::string_view value_json,
         std::string_view key, std::string_view value) {
  ProgressMember m;
  m.key = key.data() == key_json.data() + 1 ? key : out.storage.emplace_back(key);
  m.value = value.data() == value_json.data() + 1 ? value : out.storage.emplace_back(value);
  if (value_json.data() == key_json.data() + key_json.size() + 1) {
    m.json = std::string_view(key_json.data(), key_json.size() + 1 + value_json.size());
  } else {
    std::string json(key_json);
    json += ':';
    json += value_json;
    m.json = out.storage.emplace_back(std::move(json));
  }
  out.members.push_back(m);
}

// The whole text in one pass of simdjson. False when the text is not well-formed (error set; the
// members read so far are to be dropped).
bool ReadWhole(std::string_view content, size_t capacity, ProgressMembers& out) {
  const auto fail = [&](simdjson::error_code e) {
    out.error = simdjson::error_message(e);
    return false;
  };
  const char* end = content.data() + content.size();
  od::parser parser;
  od::document doc;
  if (auto e =
          parser.iterate(simdjson::padded_string_view(content.data(), content.size(), capacity))
              .get(doc)) {
    return fail(e);
  }
  od::json_type type;
  if (auto e = doc.type().get(type)) return fail(e);
  if (type == od::json_type::null) {
    // "null" is an empty map to a JSON reader.
    bool null = false;
    if (auto e = doc.is_null().get(null)) return fail(e);
    if (!doc.current_location().error()) return fail(simdjson::TRAILING_CONTENT);
    return true;
  }
  if (type != od::json_type::object) {
    out.error = "json: cannot unmarshal " + std::string(TypeName(type)) + " into map[string]string";
    return true;
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return fail(e);
  for (auto member : obj) {
    od::raw_json_string raw_key;
    if (auto e = member.key().get(raw_key)) return fail(e);
    od::value v;
    if (auto e = member.value().get(v)) return fail(e);
    od::json_type vt;
    if (auto e = v.type().get(vt)) return fail(e);
    if (vt != od::json_type::string) {
      LeaveOut(out, "json: cannot unmarshal " + std::string(TypeName(vt)) +
                        " into map value of type string");
      continue;
    }
    const char* key_open = raw_key.raw() - 1;
    const char* value_open = v.raw_json_token().data();
    const char* value_end = StringEnd(value_open, end);
    const char* key_end = StringEnd(key_open, value_open);
    if (value_end == nullptr || key_end == nullptr) return fail(simdjson::STRING_ERROR);
    const std::string_view key_json(key_open, key_end - key_open);
    const std::string_view value_json(value_open, value_end - value_open);
    // Texts without escapes are taken as they stand (simdjson checked their bytes); the others
    // are unescaped into the parser's buffer, which also checks the escapes.
    std::string_view key = Inner(key_json);
    if (HasEscape(key_json)) {
      if (auto e = member.unescaped_key().get(key)) return fail(e);
    }
    std::string_view value = Inner(value_json);
    if (HasEscape(value_json)) {
      if (auto e = v.get_string().get(value)) return fail(e);
    }
    Add(out, key_json, value_json, key, value);
  }
  // Anything after the object is an error, as for every JSON reader of the system.
  if (!doc.current_location().error())
    out.error = simdjson::error_message(simdjson::TRAILING_CONTENT);
  return true;
}

// The text of one string token (quotes included), checked and unescaped by simdjson; the view
// lasts until the parser's next use.
bool Unescape(od::parser& parser, std::string_view token, const char* readable_end,
              std::string_view& text) {
  od::document doc;
  if (parser
          .iterate(simdjson::padded_string_view(token.data(), token.size(),
                                                static_cast<size_t>(readable_end - token.data())))
          .get(doc)) {
    return false;
  }
  if (doc.get_string().get(text)) return false;
  return doc.current_location().error() != simdjson::SUCCESS;
}

// One member's text between separators: "key":"value" with optional spaces.
void ReadOneMember(od::parser& parser, std::string_view piece, const char* readable_end,
                   ProgressMembers& out) {
  const char* end = piece.data() + piece.size();
  while (end > piece.data() && IsSpace(end[-1])) --end;
  const char* p = SkipSpace(piece.data(), end);
  if (p == end) return LeaveOut(out, "empty member");
  const char* key_end = *p == '"' ? StringEnd(p, end) : nullptr;
  if (key_end == nullptr) return LeaveOut(out, "member without a key");
  const std::string_view key_json(p, key_end - p);
  p = SkipSpace(key_end, end);
  if (p == end || *p != ':') return LeaveOut(out, "member without a value");
  p = SkipSpace(p + 1, end);
  const char* value_end = p < end && *p == '"' ? StringEnd(p, end) : nullptr;
  if (value_end != end) return LeaveOut(out, "member whose value is not a text");
  const std::string_view value_json(p, value_end - p);

  std::string_view text;
  if (!Unescape(parser, key_json, readable_end, text)) return LeaveOut(out, "invalid member key");
  const std::string key(text);
  if (!Unescape(parser, value_json, readable_end, text)) {
    return LeaveOut(out, "invalid member value");
  }
  const std::string_view key_view = HasEscape(key_json) ? std::string_view(key) : Inner(key_json);
  if (HasEscape(value_json)) {
    Add(out, key_json, value_json, key_view, text);
  } else {
    Add(out, key_json, value_json, key_view, Inner(value_json));
  }
}

// A text that is not well-formed: split into members at the commas of the outer object (strings
// and nested values skipped), each read on its own; those that do not read are counted.
void ReadMemberByMember(std::string_view content, size_t capacity, ProgressMembers& out) {
  const char* p = content.data();
  const char* end = p + content.size();
  const char* readable_end = p + capacity;
  od::parser parser;
  p = SkipSpace(p, end);
  if (p == end || *p != '{') return;
  ++p;
  for (;;) {
    p = SkipSpace(p, end);
    if (p == end || *p == '}') break;
    const char* start = p;
    int depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        const char* q = StringEnd(p, end);
        p = q != nullptr ? q : end;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth > 0) {
          --depth;
        } else if (c == '}') {
          break;
        }
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++p;
    }
    ReadOneMember(parser, std::string_view(start, p - start), readable_end, out);
    if (p < end && *p == ',') ++p;
  }
}

// Sorted by key, the last of equal keys kept.
void SortByKey(std::vector<ProgressMember>& members) {
  const auto not_before = [](const ProgressMember& a, const ProgressMember& b) {
    return !(a.key < b.key);
  };
  if (std::adjacent_find(members.begin(), members.end(), not_before) == members.end()) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const ProgressMember& a, const ProgressMember& b) { return a.key < b.key; });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
}

// A text that a JSON string holds as it is: no quote, backslash or control byte, valid UTF-8.
bool Plain(std::string_view s) {
  bool ascii = true;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\') return false;
    if (b >= 0x80) ascii = false;
  }
  return ascii || simdjson::validate_utf8(s.data(), s.size());
}

void AppendJsonString(tools::AtomicFile& out, std::string_view s) {
  if (Plain(s)) {
    out.Append('"');
    out.Append(s);
    out.Append('"');
    return;
  }
  // Escaped like every other JSON text the system writes; bytes that are not UTF-8 become U+FFFD.
  out.Append(nlohmann::json(std::string(s))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

ProgressMembers ReadProgressMembers(std::string_view content, size_t capacity) {
  ProgressMembers out;
  const char* p = SkipSpace(content.data(), content.data() + content.size());
  if (content.empty()) return out;
  if (p == content.data() + content.size()) {
    out.error = simdjson::error_message(simdjson::EMPTY);
    return out;
  }
  if (!ReadWhole(content, capacity, out)) {
    out.members.clear();
    out.storage.clear();
    out.bad = 0;
    ReadMemberByMember(content, capacity, out);
  }
  SortByKey(out.members);
  return out;
}

size_t WriteProgressMembers(tools::AtomicFile& out, std::span<const ProgressMember> members,
                            std::span<const ProgressEntry> entries) {
  out.Append('{');
  size_t i = 0, j = 0, written = 0;
  const auto entry = [&](const ProgressEntry& e) {
    AppendJsonString(out, e.key);
    out.Append(':');
    AppendJsonString(out, e.value);
  };
  while (i < members.size() || j < entries.size()) {
    if (written++ > 0) out.Append(',');
    if (j == entries.size() || (i < members.size() && members[i].key < entries[j].key)) {
      out.Append(members[i++].json);
    } else if (i == members.size() || entries[j].key < members[i].key) {
      entry(entries[j++]);
    } else {
      if (entries[j].own) {
        entry(entries[j]);
      } else {
        out.Append(members[i].json);
      }
      ++i;
      ++j;
    }
  }
  out.Append('}');
  return written;
}

}  // namespace obv::metrics
