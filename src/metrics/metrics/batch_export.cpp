/*
 * Decodes the JSON answer of a batch export in one forward pass, with the lists of the records
 * kept in shared flat arrays. Decode makes room for the parser and calls DecodeInto, which clears
 * the old state, lets BatchExportReader walk the document and then turns the index ranges noted
 * per record into spans. Errors travel up as return values until DecodeInto words them into one
 * message. Parser, arrays and response are reused, so a result lasts only until the next Decode on
 * the same decoder.
 */
#include "metrics/metrics/batch_export.h"

#include <fmt/format.h>

#include <utility>

#include "utils/metrics_writer/utf8.h"

namespace obv::metrics {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Member names are matched ignoring ASCII case, as the answers' readers always have.
bool KeyIs(std::string_view key, std::string_view name) {
  // Equal lengths are required first, which also keeps name[i] in range. Only A to Z are folded,
  // so "requestid" matches "RequestId" while other bytes must be identical.
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Reads a value into out; null leaves out as it is (the zero value).
error_code Read(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  // The view points into the parser's own string buffer, so it stays valid only until that parser
  // starts on another document.
  return v.get_string().get(out);
}
error_code Read(od::value& v, int64_t& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  // Asks for an integer: a number such as 1.5 is an error here and is not rounded.
  return v.get_int64().get(out);
}
error_code Read(od::value& v, bool& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  return v.get_bool().get(out);
}

// Where decoding stopped and why. A "Dimensions" member holding a number, for example, yields
// where = "Dimensions" with the parser's type error, which DecodeInto puts into its message.
struct Failure {
  std::string_view where;
  error_code code;
};

}  // namespace

// Walks the parsed document once and fills the decoder's response and flat arrays, all held by
// reference. The parser only moves forward, so each value must be read while its member is the
// current one. Records get index ranges instead of spans, because a growing vector may move its
// elements and leave earlier spans dangling.
class BatchExportReader {
  using RecordSpans = BatchExportDecoder::RecordSpans;

 public:
  BatchExportReader(BEResponse& resp, std::vector<BEDimension>& dims,
                    std::vector<BEAssociated>& assoc, std::vector<BEMeasurement>& meas,
                    std::vector<RecordSpans>& spans)
      : resp_(resp), dims_(dims), assoc_(assoc), meas_(meas), spans_(spans) {}

  // Handles the outer object. Members may come in any order, and unknown ones match no branch,
  // leave e at SUCCESS and are skipped by the iteration.
  std::optional<Failure> Top(od::object& obj) {
    for (auto member : obj) {
      od::field f;
      if (auto e = std::move(member).get(f)) return Failure{"BEResponse", e};
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return Failure{"BEResponse", e};
      od::value v = f.value();
      error_code e = simdjson::SUCCESS;
      std::string_view where;
      if (KeyIs(key, "Message")) {
        e = Read(v, resp_.Message), where = "Message";
      } else if (KeyIs(key, "Code")) {
        e = Read(v, resp_.Code), where = "Code";
      } else if (KeyIs(key, "Success")) {
        e = Read(v, resp_.Success), where = "Success";
      } else if (KeyIs(key, "RequestId")) {
        e = Read(v, resp_.RequestID), where = "RequestId";
      } else if (KeyIs(key, "Cursor")) {
        e = Read(v, resp_.Cursor), where = "Cursor";
      } else if (KeyIs(key, "Length")) {
        e = Read(v, resp_.Length), where = "Length";
      } else if (KeyIs(key, "Anchor")) {
        e = Read(v, resp_.Anchor), where = "Anchor";
      } else if (KeyIs(key, "HasNext")) {
        e = Read(v, resp_.HasNext), where = "HasNext";
      } else if (KeyIs(key, "DataResults")) {
        // Returns directly, since Records has already named the place of its failure, which may
        // lie deeper than "DataResults".
        if (auto fail = Records(v)) return fail;
      }
      if (e) return Failure{where, e};
    }
    return std::nullopt;
  }

 private:
  std::optional<Failure> Records(od::value& v) {
    od::json_type t;
    if (auto e = v.type().get(t)) return Failure{"DataResults", e};
    // Starting over lets a repeated "DataResults" replace the earlier one. The flat arrays keep
    // the old entries, but no range refers to them any more.
    resp_.DataResults.clear();
    spans_.clear();
    resp_.HasDataResults = false;
    if (t == od::json_type::null) return std::nullopt;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return Failure{"DataResults", e};
    // Set only once the value has proved to be an array, which tells an empty list (true) from
    // null (false).
    resp_.HasDataResults = true;
    for (auto element : arr) {
      od::value rv;
      if (auto e = std::move(element).get(rv)) return Failure{"DataResults", e};
      // Records and ranges grow together so that index i means the same record in both when
      // DecodeInto joins them. A null element therefore still takes up a place, with default
      // fields.
      resp_.DataResults.emplace_back();
      spans_.emplace_back();
      if (auto fail = Record(rv, resp_.DataResults.back(), spans_.back())) return fail;
    }
    return std::nullopt;
  }

  std::optional<Failure> Record(od::value& rv, BEMetricStat& rec, RecordSpans& sp) {
    od::json_type t;
    if (auto e = rv.type().get(t)) return Failure{"DataResults", e};
    if (t == od::json_type::null) return std::nullopt;
    od::object obj;
    if (auto e = rv.get_object().get(obj)) return Failure{"DataResults", e};
    // Empty ranges at the current ends, so a record without one of these members gets an empty
    // list and not a neighbour's entries.
    sp.dim_begin = sp.dim_end = dims_.size();
    sp.assoc_begin = sp.assoc_end = assoc_.size();
    sp.meas_begin = sp.meas_end = meas_.size();
    for (auto member : obj) {
      od::field f;
      if (auto e = std::move(member).get(f)) return Failure{"DataResults", e};
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return Failure{"DataResults", e};
      od::value v = f.value();
      error_code e = simdjson::SUCCESS;
      std::string_view where;
      if (KeyIs(key, "Namespace")) {
        e = Read(v, rec.Namespace), where = "Namespace";
      } else if (KeyIs(key, "Metric")) {
        e = Read(v, rec.Metric), where = "Metric";
      } else if (KeyIs(key, "Period")) {
        e = Read(v, rec.Period), where = "Period";
      } else if (KeyIs(key, "Timestamp")) {
        e = Read(v, rec.Timestamp), where = "Timestamp";
      } else if (KeyIs(key, "LogTime")) {
        e = Read(v, rec.LogTime), where = "LogTime";
      } else if (KeyIs(key, "Dimensions")) {
        // The range is whatever the call appends: if earlier records left 2 dimensions and this
        // one adds 3, it becomes 2 to 5. Should the member occur twice, the later range wins.
        sp.dim_begin = dims_.size();
        e = Dimensions(v), where = "Dimensions";
        sp.dim_end = dims_.size();
      } else if (KeyIs(key, "Associated")) {
        sp.assoc_begin = assoc_.size();
        e = Associated(v), where = "Associated";
        sp.assoc_end = assoc_.size();
      } else if (KeyIs(key, "Measurements")) {
        sp.meas_begin = meas_.size();
        e = Measurements(v, rec.HasMeasurements), where = "Measurements";
        sp.meas_end = meas_.size();
      }
      if (e) return Failure{where, e};
    }
    return std::nullopt;
  }

  // Appends one entry per array element. A null element still adds an entry with default fields,
  // and members other than Label and Value are ignored.
  error_code Dimensions(od::value& v) {
    od::json_type t;
    if (auto e = v.type().get(t)) return e;
    if (t == od::json_type::null) return simdjson::SUCCESS;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return e;
    for (auto element : arr) {
      od::value dv;
      if (auto e = std::move(element).get(dv)) return e;
      BEDimension d;
      if (auto e = dv.type().get(t)) return e;
      if (t != od::json_type::null) {
        od::object obj;
        if (auto e = dv.get_object().get(obj)) return e;
        for (auto member : obj) {
          od::field f;
          if (auto e = std::move(member).get(f)) return e;
          std::string_view key;
          if (auto e = f.unescaped_key().get(key)) return e;
          od::value fv = f.value();
          error_code e = simdjson::SUCCESS;
          if (KeyIs(key, "Label")) {
            e = Read(fv, d.Label);
          } else if (KeyIs(key, "Value")) {
            e = Read(fv, d.Value);
          }
          if (e) return e;
        }
      }
      dims_.push_back(d);
    }
    return simdjson::SUCCESS;
  }

  // Turns an object into key and value entries in document order. Repeated keys are not merged, so
  // each occurrence adds an entry.
  error_code Associated(od::value& v) {
    od::json_type t;
    if (auto e = v.type().get(t)) return e;
    if (t == od::json_type::null) return simdjson::SUCCESS;
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    for (auto member : obj) {
      od::field f;
      if (auto e = std::move(member).get(f)) return e;
      BEAssociated a;
      if (auto e = f.unescaped_key().get(a.Key)) return e;
      od::value fv = f.value();
      if (auto e = Read(fv, a.Value)) return e;
      assoc_.push_back(a);
    }
    return simdjson::SUCCESS;
  }

  // Appends one typed entry per member. present separates an empty object (true, no entries) from
  // null (false), which the empty range alone could not show.
  error_code Measurements(od::value& v, bool& present) {
    od::json_type t;
    if (auto e = v.type().get(t)) return e;
    present = false;
    if (t == od::json_type::null) return simdjson::SUCCESS;
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    present = true;
    for (auto member : obj) {
      od::field f;
      if (auto e = std::move(member).get(f)) return e;
      BEMeasurement m;
      if (auto e = f.unescaped_key().get(m.Key)) return e;
      od::value fv = f.value();
      if (auto e = fv.type().get(t)) return e;
      switch (t) {
        case od::json_type::number:
          m.Value.type = BEValue::Type::Number;
          // Integers are read as doubles too, so they are exact only up to 2^53: 9007199254740993
          // becomes 9007199254740992.
          if (auto e = fv.get_double().get(m.Value.number)) return e;
          break;
        case od::json_type::string:
          m.Value.type = BEValue::Type::String;
          if (auto e = fv.get_string().get(m.Value.text)) return e;
          break;
        case od::json_type::boolean: {
          m.Value.type = BEValue::Type::Bool;
          bool b;
          if (auto e = fv.get_bool().get(b)) return e;
          break;
        }
        case od::json_type::null:
          m.Value.type = BEValue::Type::Null;
          break;
        // For objects and arrays only the kind is noted; their content stays unread and the
        // iteration steps over it.
        case od::json_type::object:
          m.Value.type = BEValue::Type::Object;
          break;
        case od::json_type::array:
          m.Value.type = BEValue::Type::Array;
          break;
      }
      meas_.push_back(m);
    }
    return simdjson::SUCCESS;
  }

  BEResponse& resp_;
  std::vector<BEDimension>& dims_;
  std::vector<BEAssociated>& assoc_;
  std::vector<BEMeasurement>& meas_;
  std::vector<RecordSpans>& spans_;
};

std::string FormatBEResponse(const BEResponse& r) {
  // Doubled braces print as single ones, and the records appear only as a count, so the text ends
  // in "[2 records]}" for two of them.
  return fmt::format("&{{{} {} {} {} {} {} {} {} [{} records]}}", r.Message, r.Code, r.Success,
                     r.RequestID, r.Cursor, r.Length, r.Anchor, r.HasNext, r.DataResults.size());
}

// Needs capacity bytes of readable memory behind json, of which the part past json.size() is the
// parser's padding. On an error the response may be partly filled, so callers must go by the
// returned Status, where nullopt means success.
Status BatchExportDecoder::DecodeInto(std::string_view json, size_t capacity) {
  resp_ = BEResponse{};
  resp_.Raw = json;
  // Clearing drops the entries but keeps the allocated memory for the next answer.
  dims_.clear();
  assoc_.clear();
  meas_.clear();
  auto& spans = spans_;
  spans.clear();

  const auto fail = [](std::string_view where, error_code e) {
    return Error(
        fmt::format("decode BatchExport answer {}: {}", where, simdjson::error_message(e)));
  };
  // The document ends with this call, but the strings read from it live on in parser_'s buffer.
  od::document doc;
  if (auto e = parser_.iterate(simdjson::padded_string_view(json.data(), json.size(), capacity))
                   .get(doc)) {
    return fail("body", e);
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return fail("body", e);
  BatchExportReader reader(resp_, dims_, assoc_, meas_, spans);
  // Has to reach the closing brace first: the check below takes an error from current_location as
  // the sign that the input is used up.
  if (auto f = reader.Top(obj)) return fail(f->where, f->code);
  // Anything after the object is an error, as for every JSON reader of the system.
  if (!doc.current_location().error()) return fail("body", simdjson::TRAILING_CONTENT);

  // Every record's lists are in place now that the flat arrays stopped growing.
  for (size_t i = 0; i < resp_.DataResults.size(); ++i) {
    auto& rec = resp_.DataResults[i];
    const auto& sp = spans[i];
    // subspan takes an offset and a length, hence the difference: a range of 2 to 5 becomes
    // subspan(2, 3).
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
  // The parser reads in blocks beyond the end of the text and refuses input without spare
  // capacity. Reserving may move the string, so it comes before any view of it is taken; the
  // content stays the same.
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  Status st = DecodeInto(body, body.capacity());
  // Repair is tried only after a failure, so well-formed answers never pay for the extra check or
  // copy. If the bytes were valid UTF-8 the first error stands. The second DecodeInto resets
  // everything the first one left, and the repaired text is kept in a member so that it outlives
  // this call.
  if (st && !metrics_writer::ValidUtf8(body)) {
    repaired_ = metrics_writer::RepairUtf8(body);
    repaired_.reserve(repaired_.size() + simdjson::SIMDJSON_PADDING);
    st = DecodeInto(repaired_, repaired_.capacity());
  }
  if (st) return std::unexpected(*st);
  return &resp_;
}

}  // namespace obv::metrics
