#include "metrics/batch/batch_export.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "utils/metrics_writer/utf8.h"
#include "utils/tools/ascii_case.h"

namespace obv::metrics {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Member names are matched ignoring ASCII case, as the answers' readers always have; the
// exact spelling is the common case and is tested first. name is a literal: its length is
// known, so the exact comparison is a few word compares.
template <size_t N>
[[gnu::always_inline]] inline bool KeyIs(std::string_view key, const char (&name)[N]) {
  constexpr size_t n = N - 1;
  if (key.size() != n) return false;
  if (std::memcmp(key.data(), name, n) == 0) return true;
  return tools::EqualsIgnoreCase(key, std::string_view(name, n));
}

// Texts without escapes are read in place (a view into the body); only texts with escapes
// are unescaped into the parser's buffer. The input is validated and padded, so a string
// token always ends with its quote.
const char* EndOfPlainText(const char* p) {
  // The padding after the input makes reading past the quote safe.
#if defined(__SSE2__)
  // Sixteen bytes at a time: most names and ids end within the first step, so the loop's exit
  // is well predicted.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;;) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto hit = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash))));
    if (hit != 0) return p + __builtin_ctz(hit);
    p += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (;;) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    const uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
    if (hit != 0) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
#endif
}

using Member = simdjson::simdjson_result<od::field>;

[[gnu::always_inline]] inline error_code KeyOf(Member& m, std::string_view& out) {
  od::raw_json_string raw;
  if (auto e = m.key().get(raw)) return e;
  const char* start = raw.raw();
  const char* end = EndOfPlainText(start);
  if (*end == '"') {
    out = std::string_view(start, static_cast<size_t>(end - start));
    return simdjson::SUCCESS;
  }
  return m.unescaped_key().get(out);
}

[[gnu::always_inline]] inline error_code ValueOf(Member& m, od::value& out) {
  return m.value().get(out);
}

// Reads a value into out; null leaves out as it is (the zero value).
error_code Read(od::value v, std::string_view& out) {
  const std::string_view token = v.raw_json_token();
  if (!token.empty() && token[0] == '"') {
    const char* start = token.data() + 1;
    const char* end = EndOfPlainText(start);
    if (*end == '"') {
      out = std::string_view(start, static_cast<size_t>(end - start));
      return simdjson::SUCCESS;
    }
  } else if (!token.empty() && token[0] == 'n') {
    bool null = false;
    if (auto e = v.is_null().get(null)) return e;
    if (null) return simdjson::SUCCESS;
  }
  return v.get_string().get(out);
}

using Spans = BatchExportDecoder::RecordSpans;

// Where decoded records go, and the member the first error was met in.
struct Sink {
  BEResponse& resp;
  std::vector<BEDimension>& dims;
  std::vector<BEAssociated>& assoc;
  std::vector<BEMeasurement>& meas;
  std::vector<Spans>& spans;
  std::string_view where;

  // e, noting name as where it was met unless a member inside name was noted already.
  error_code In(std::string_view name, error_code e) {
    if (e && where.empty()) where = name;
    return e;
  }
};

// The readers below take ondemand values by value and live in this file only, so the compiler
// keeps the iterators in registers (a value kept in memory and copied field by field costs
// store-forwarding stalls on every member).

// Eight ASCII digits, first digit in the lowest byte.
inline bool EightDigits(uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0ULL) |
          (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) == 0x3333333333333333ULL;
}
inline uint64_t EightDigitsValue(uint64_t v) {
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// A number token that is a plain integer of 1 to 16 digits (the times of the answers), read
// without a loop per digit; false for anything else (sign, fraction, exponent, a leading zero,
// more digits), which simdjson then reads or refuses.
bool PlainInt(std::string_view token, int64_t& out) {
  size_t n = token.size();
  while (n > 0 && (token[n - 1] == ' ' || token[n - 1] == '\t' || token[n - 1] == '\n' ||
                   token[n - 1] == '\r')) {
    --n;
  }
  if (n == 0 || n > 16 || (token[0] == '0' && n > 1)) return false;
  char digits[16];
  std::memset(digits, '0', sizeof digits);
  std::memcpy(digits + sizeof digits - n, token.data(), n);
  uint64_t high, low;
  std::memcpy(&high, digits, 8);
  std::memcpy(&low, digits + 8, 8);
  if (!EightDigits(high) || !EightDigits(low)) return false;
  out = static_cast<int64_t>(EightDigitsValue(high) * 100000000 + EightDigitsValue(low));
  return true;
}

// Sets null to whether v is null (which leaves what it would be read into as it is).
[[gnu::always_inline]] inline error_code IsNull(od::value v, bool& null) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  null = t == od::json_type::null;
  return simdjson::SUCCESS;
}

// Calls field(key, value) for each member of obj until the first error.
template <typename F>
[[gnu::always_inline]] inline error_code ForEachMember(od::object obj, F&& field) {
  for (auto member : obj) {
    std::string_view key;
    if (auto e = KeyOf(member, key)) return e;
    od::value fv;
    if (auto e = ValueOf(member, fv)) return e;
    if (auto e = field(key, fv)) return e;
  }
  return simdjson::SUCCESS;
}

// The same for the object v; null has no members. present: whether v is not null.
template <typename F>
[[gnu::always_inline]] inline error_code ForEachMember(od::value v, F&& field, bool& present) {
  bool null = false;
  if (auto e = IsNull(v, null); e || null) return e;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  present = true;
  return ForEachMember(obj, field);
}

template <typename F>
[[gnu::always_inline]] inline error_code ForEachMember(od::value v, F&& field) {
  bool present = false;
  return ForEachMember(v, field, present);
}

// Calls element(value) for each element of the array v until the first error; null has none.
// present: whether v is not null.
template <typename F>
[[gnu::always_inline]] inline error_code ForEachElement(od::value v, F&& element, bool& present) {
  bool null = false;
  if (auto e = IsNull(v, null); e || null) return e;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  present = true;
  for (auto item : arr) {
    od::value ev;
    if (auto e = std::move(item).get(ev)) return e;
    if (auto e = element(ev)) return e;
  }
  return simdjson::SUCCESS;
}

template <typename F>
[[gnu::always_inline]] inline error_code ForEachElement(od::value v, F&& element) {
  bool present = false;
  return ForEachElement(v, element, present);
}

// Runs read, which appends to items, and notes where what it appended lies.
template <typename T, typename F>
[[gnu::always_inline]] inline error_code Appending(const std::vector<T>& items, Spans::Range& range,
                                                   F&& read) {
  range.begin = items.size();
  const error_code e = read();
  range.end = items.size();
  return e;
}

error_code Read(od::value v, int64_t& out) {
  if (PlainInt(v.raw_json_token(), out)) return simdjson::SUCCESS;
  bool null = false;
  if (auto e = IsNull(v, null); e || null) return e;
  return v.get_int64().get(out);
}

error_code Read(od::value v, bool& out) {
  bool null = false;
  if (auto e = IsNull(v, null); e || null) return e;
  return v.get_bool().get(out);
}

error_code ReadDimension(od::value v, BEDimension& d) {
  return ForEachMember(v, [&](std::string_view key, od::value fv) {
    if (KeyIs(key, "Label")) return Read(fv, d.Label);
    if (KeyIs(key, "Value")) return Read(fv, d.Value);
    return simdjson::SUCCESS;
  });
}

error_code ReadDimensions(od::value v, Sink& out) {
  return ForEachElement(v,
                        [&](od::value dv) { return ReadDimension(dv, out.dims.emplace_back()); });
}

error_code ReadAssociated(od::value v, Sink& out) {
  return ForEachMember(v, [&](std::string_view key, od::value fv) {
    BEAssociated& a = out.assoc.emplace_back();
    a.Key = key;
    return Read(fv, a.Value);
  });
}

error_code ReadMeasurementValue(od::value v, BEValue& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::number:
      out.type = BEValue::Type::Number;
      return v.get_double().get(out.number);
    case od::json_type::string:
      out.type = BEValue::Type::String;
      return Read(v, out.text);
    case od::json_type::boolean: {
      out.type = BEValue::Type::Bool;
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null:
      out.type = BEValue::Type::Null;
      return simdjson::SUCCESS;
    case od::json_type::object:
      out.type = BEValue::Type::Object;
      return simdjson::SUCCESS;
    case od::json_type::array:
      out.type = BEValue::Type::Array;
      return simdjson::SUCCESS;
  }
  return simdjson::SUCCESS;
}

error_code ReadMeasurements(od::value v, Sink& out, bool& present) {
  present = false;
  return ForEachMember(
      v,
      [&](std::string_view key, od::value fv) {
        BEMeasurement& m = out.meas.emplace_back();
        m.Key = key;
        return ReadMeasurementValue(fv, m.Value);
      },
      present);
}

// Reads the members of one record. A struct whose call is inlined rather than a lambda: the
// compiler leaves a lambda of this size out of line, and the record's values with it in memory.
struct RecordMembers {
  BEMetricStat& rec;
  Spans& sp;
  Sink& out;

  [[gnu::always_inline]] error_code operator()(std::string_view key, od::value v) const {
    if (KeyIs(key, "Namespace")) return out.In("Namespace", Read(v, rec.Namespace));
    if (KeyIs(key, "Metric")) return out.In("Metric", Read(v, rec.Metric));
    if (KeyIs(key, "Period")) return out.In("Period", Read(v, rec.Period));
    if (KeyIs(key, "Timestamp")) return out.In("Timestamp", Read(v, rec.Timestamp));
    if (KeyIs(key, "LogTime")) return out.In("LogTime", Read(v, rec.LogTime));
    if (KeyIs(key, "Dimensions")) {
      return out.In("Dimensions",
                    Appending(out.dims, sp.dims, [&] { return ReadDimensions(v, out); }));
    }
    if (KeyIs(key, "Associated")) {
      return out.In("Associated",
                    Appending(out.assoc, sp.assoc, [&] { return ReadAssociated(v, out); }));
    }
    if (KeyIs(key, "Measurements")) {
      return out.In("Measurements", Appending(out.meas, sp.meas, [&] {
                      return ReadMeasurements(v, out, rec.HasMeasurements);
                    }));
    }
    return simdjson::SUCCESS;
  }
};

error_code ReadRecord(od::value v, Sink& out) {
  return ForEachMember(
      v, RecordMembers{out.resp.DataResults.emplace_back(), out.spans.emplace_back(), out});
}

// Errors outside the members of the records are met in the enclosing "DataResults".
error_code ReadRecords(od::value v, Sink& out) {
  out.resp.DataResults.clear();
  out.spans.clear();
  out.resp.HasDataResults = false;
  return ForEachElement(
      v, [&](od::value rv) { return ReadRecord(rv, out); }, out.resp.HasDataResults);
}

// Reads the members of the answer.
struct AnswerMembers {
  Sink& out;

  [[gnu::always_inline]] error_code operator()(std::string_view key, od::value v) const {
    BEResponse& r = out.resp;
    if (KeyIs(key, "Message")) return out.In("Message", Read(v, r.Message));
    if (KeyIs(key, "Code")) return out.In("Code", Read(v, r.Code));
    if (KeyIs(key, "Success")) return out.In("Success", Read(v, r.Success));
    if (KeyIs(key, "RequestId")) return out.In("RequestId", Read(v, r.RequestID));
    if (KeyIs(key, "Cursor")) return out.In("Cursor", Read(v, r.Cursor));
    if (KeyIs(key, "Length")) return out.In("Length", Read(v, r.Length));
    if (KeyIs(key, "Anchor")) return out.In("Anchor", Read(v, r.Anchor));
    if (KeyIs(key, "HasNext")) return out.In("HasNext", Read(v, r.HasNext));
    if (KeyIs(key, "DataResults")) return out.In("DataResults", ReadRecords(v, out));
    return simdjson::SUCCESS;
  }
};

// The list of a record, from the flat array of all records' lists.
template <typename T>
std::span<const T> Slice(const std::vector<T>& items, Spans::Range range) {
  return std::span<const T>(items).subspan(range.begin, range.end - range.begin);
}

}  // namespace

std::string FormatBEResponse(const BEResponse& r) {
  return fmt::format("&{{{} {} {} {} {} {} {} {} [{} records]}}", r.Message, r.Code, r.Success,
                     r.RequestID, r.Cursor, r.Length, r.Anchor, r.HasNext, r.DataResults.size());
}

struct BatchExportDecoder::Parser {
  simdjson::ondemand::parser parser;
};

BatchExportDecoder::BatchExportDecoder() : parser_(std::make_unique<Parser>()) {}
BatchExportDecoder::~BatchExportDecoder() = default;
BatchExportDecoder::BatchExportDecoder(BatchExportDecoder&&) noexcept = default;
BatchExportDecoder& BatchExportDecoder::operator=(BatchExportDecoder&&) noexcept = default;

Status BatchExportDecoder::DecodeInto(std::string_view json, size_t capacity) {
  // Reset the answer but keep the record list's capacity for the next batch.
  std::vector<BEMetricStat> records = std::move(resp_.DataResults);
  records.clear();
  resp_ = BEResponse{};
  resp_.DataResults = std::move(records);
  resp_.Raw = json;
  dims_.clear();
  assoc_.clear();
  meas_.clear();
  auto& spans = spans_;
  spans.clear();

  const auto fail = [](std::string_view where, error_code e) {
    return Error(
        fmt::format("decode BatchExport answer {}: {}", where, simdjson::error_message(e)));
  };
  od::document doc;
  if (auto e =
          parser_->parser.iterate(simdjson::padded_string_view(json.data(), json.size(), capacity))
              .get(doc)) {
    return fail("body", e);
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return fail("body", e);
  Sink sink{resp_, dims_, assoc_, meas_, spans, {}};
  const error_code e = ForEachMember(obj, AnswerMembers{sink});
  if (sink.In("BEResponse", e)) return fail(sink.where, e);
  // Anything after the object is an error, as for every JSON reader of the system.
  if (!doc.current_location().error()) return fail("body", simdjson::TRAILING_CONTENT);

  // Every record's lists are in place now that the flat arrays stopped growing.
  for (size_t i = 0; i < resp_.DataResults.size(); ++i) {
    auto& rec = resp_.DataResults[i];
    const auto& sp = spans[i];
    rec.Dimensions = Slice(dims_, sp.dims);
    rec.Associated = Slice(assoc_, sp.assoc);
    rec.Measurements = Slice(meas_, sp.meas);
  }
  return std::nullopt;
}

Result<const BEResponse*> BatchExportDecoder::Decode(std::string& body) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  Status st = DecodeInto(body, body.capacity());
  if (st && !metrics_writer::ValidUtf8(body)) {
    repaired_ = metrics_writer::RepairUtf8(body);
    repaired_.reserve(repaired_.size() + simdjson::SIMDJSON_PADDING);
    st = DecodeInto(repaired_, repaired_.capacity());
  }
  if (st) return std::unexpected(*st);
  return &resp_;
}

}  // namespace obv::metrics
