#include "metrics/batch/batch_export.h"

#include <fmt/format.h>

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

struct Failure {
  std::string_view where;
  error_code code;
};

using Spans = BatchExportDecoder::RecordSpans;

// Where decoded records go.
struct Sink {
  BEResponse& resp;
  std::vector<BEDimension>& dims;
  std::vector<BEAssociated>& assoc;
  std::vector<BEMeasurement>& meas;
  std::vector<Spans>& spans;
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

error_code ReadInt(od::value v, int64_t& out) {
  if (PlainInt(v.raw_json_token(), out)) return simdjson::SUCCESS;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  return v.get_int64().get(out);
}

error_code ReadBool(od::value v, bool& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  return v.get_bool().get(out);
}

error_code ReadDimension(od::value v, BEDimension& d) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto member : obj) {
    std::string_view key;
    if (auto e = KeyOf(member, key)) return e;
    od::value fv;
    if (auto e = ValueOf(member, fv)) return e;
    if (KeyIs(key, "Label")) {
      if (auto e = Read(fv, d.Label)) return e;
    } else if (KeyIs(key, "Value")) {
      if (auto e = Read(fv, d.Value)) return e;
    }
  }
  return simdjson::SUCCESS;
}

error_code ReadDimensions(od::value v, Sink& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  for (auto element : arr) {
    od::value dv;
    if (auto e = std::move(element).get(dv)) return e;
    if (auto e = ReadDimension(dv, out.dims.emplace_back())) return e;
  }
  return simdjson::SUCCESS;
}

error_code ReadAssociated(od::value v, Sink& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto member : obj) {
    BEAssociated& a = out.assoc.emplace_back();
    if (auto e = KeyOf(member, a.Key)) return e;
    od::value fv;
    if (auto e = ValueOf(member, fv)) return e;
    if (auto e = Read(fv, a.Value)) return e;
  }
  return simdjson::SUCCESS;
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
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  present = false;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  present = true;
  for (auto member : obj) {
    BEMeasurement& m = out.meas.emplace_back();
    if (auto e = KeyOf(member, m.Key)) return e;
    od::value fv;
    if (auto e = ValueOf(member, fv)) return e;
    if (auto e = ReadMeasurementValue(fv, m.Value)) return e;
  }
  return simdjson::SUCCESS;
}

[[gnu::always_inline]] inline std::optional<Failure> ReadRecordField(std::string_view key,
                                                                     od::value v, BEMetricStat& rec,
                                                                     Spans& sp, Sink& out) {
  error_code e = simdjson::SUCCESS;
  std::string_view where;
  if (KeyIs(key, "Namespace")) {
    e = Read(v, rec.Namespace), where = "Namespace";
  } else if (KeyIs(key, "Metric")) {
    e = Read(v, rec.Metric), where = "Metric";
  } else if (KeyIs(key, "Period")) {
    e = ReadInt(v, rec.Period), where = "Period";
  } else if (KeyIs(key, "Timestamp")) {
    e = ReadInt(v, rec.Timestamp), where = "Timestamp";
  } else if (KeyIs(key, "LogTime")) {
    e = ReadInt(v, rec.LogTime), where = "LogTime";
  } else if (KeyIs(key, "Dimensions")) {
    sp.dim_begin = out.dims.size();
    e = ReadDimensions(v, out), where = "Dimensions";
    sp.dim_end = out.dims.size();
  } else if (KeyIs(key, "Associated")) {
    sp.assoc_begin = out.assoc.size();
    e = ReadAssociated(v, out), where = "Associated";
    sp.assoc_end = out.assoc.size();
  } else if (KeyIs(key, "Measurements")) {
    sp.meas_begin = out.meas.size();
    e = ReadMeasurements(v, out, rec.HasMeasurements), where = "Measurements";
    sp.meas_end = out.meas.size();
  }
  if (e) return Failure{where, e};
  return std::nullopt;
}

std::optional<Failure> ReadRecord(od::value v, Sink& out) {
  BEMetricStat& rec = out.resp.DataResults.emplace_back();
  Spans& sp = out.spans.emplace_back();
  sp.dim_begin = sp.dim_end = out.dims.size();
  sp.assoc_begin = sp.assoc_end = out.assoc.size();
  sp.meas_begin = sp.meas_end = out.meas.size();
  od::json_type t;
  if (auto e = v.type().get(t)) return Failure{"DataResults", e};
  if (t == od::json_type::null) return std::nullopt;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return Failure{"DataResults", e};
  for (auto member : obj) {
    std::string_view key;
    if (auto e = KeyOf(member, key)) return Failure{"DataResults", e};
    od::value fv;
    if (auto e = ValueOf(member, fv)) return Failure{"DataResults", e};
    if (auto fail = ReadRecordField(key, fv, rec, sp, out)) return fail;
  }
  return std::nullopt;
}

std::optional<Failure> ReadRecords(od::value v, Sink& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return Failure{"DataResults", e};
  out.resp.DataResults.clear();
  out.spans.clear();
  out.resp.HasDataResults = false;
  if (t == od::json_type::null) return std::nullopt;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return Failure{"DataResults", e};
  out.resp.HasDataResults = true;
  for (auto element : arr) {
    od::value rv;
    if (auto e = std::move(element).get(rv)) return Failure{"DataResults", e};
    if (auto fail = ReadRecord(rv, out)) return fail;
  }
  return std::nullopt;
}

[[gnu::always_inline]] inline std::optional<Failure> ReadTopField(std::string_view key, od::value v,
                                                                  Sink& out) {
  BEResponse& r = out.resp;
  error_code e = simdjson::SUCCESS;
  std::string_view where;
  if (KeyIs(key, "Message")) {
    e = Read(v, r.Message), where = "Message";
  } else if (KeyIs(key, "Code")) {
    e = ReadInt(v, r.Code), where = "Code";
  } else if (KeyIs(key, "Success")) {
    e = ReadBool(v, r.Success), where = "Success";
  } else if (KeyIs(key, "RequestId")) {
    e = Read(v, r.RequestID), where = "RequestId";
  } else if (KeyIs(key, "Cursor")) {
    e = Read(v, r.Cursor), where = "Cursor";
  } else if (KeyIs(key, "Length")) {
    e = ReadInt(v, r.Length), where = "Length";
  } else if (KeyIs(key, "Anchor")) {
    e = ReadInt(v, r.Anchor), where = "Anchor";
  } else if (KeyIs(key, "HasNext")) {
    e = ReadBool(v, r.HasNext), where = "HasNext";
  } else if (KeyIs(key, "DataResults")) {
    return ReadRecords(v, out);
  }
  if (e) return Failure{where, e};
  return std::nullopt;
}

std::optional<Failure> ReadTop(od::object obj, Sink& out) {
  for (auto member : obj) {
    std::string_view key;
    if (auto e = KeyOf(member, key)) return Failure{"BEResponse", e};
    od::value fv;
    if (auto e = ValueOf(member, fv)) return Failure{"BEResponse", e};
    if (auto fail = ReadTopField(key, fv, out)) return fail;
  }
  return std::nullopt;
}

}  // namespace

std::string FormatBEResponse(const BEResponse& r) {
  return fmt::format("&{{{} {} {} {} {} {} {} {} [{} records]}}", r.Message, r.Code, r.Success,
                     r.RequestID, r.Cursor, r.Length, r.Anchor, r.HasNext, r.DataResults.size());
}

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
  if (auto e = parser_.iterate(simdjson::padded_string_view(json.data(), json.size(), capacity))
                   .get(doc)) {
    return fail("body", e);
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return fail("body", e);
  Sink sink{resp_, dims_, assoc_, meas_, spans};
  if (auto f = ReadTop(obj, sink)) return fail(f->where, f->code);
  // Anything after the object is an error, as for every JSON reader of the system.
  if (!doc.current_location().error()) return fail("body", simdjson::TRAILING_CONTENT);

  // Every record's lists are in place now that the flat arrays stopped growing.
  for (size_t i = 0; i < resp_.DataResults.size(); ++i) {
    auto& rec = resp_.DataResults[i];
    const auto& sp = spans[i];
    rec.Dimensions =
        std::span<const BEDimension>(dims_).subspan(sp.dim_begin, sp.dim_end - sp.dim_begin);
    rec.Associated = std::span<const BEAssociated>(assoc_).subspan(sp.assoc_begin,
                                                                   sp.assoc_end - sp.assoc_begin);
    rec.Measurements =
        std::span<const BEMeasurement>(meas_).subspan(sp.meas_begin, sp.meas_end - sp.meas_begin);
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
