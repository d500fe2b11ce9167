// The answer of "BatchExport" (BEResponse and its records) and its decoder.
//
// Decoding is on the hot path: the decoder reads the body with simdjson on-demand and hands out
// records whose texts are views into the decoder's buffers (and the body). A decoded answer is
// valid until the next Decode on the same decoder or the decoder's end. One decoder per task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/tools/error.h"

namespace obv::metrics {

struct BEDimension {
  std::string_view Label;
  std::string_view Value;
};

// A JSON value of a measurement: numbers arrive as 64-bit floats, texts as strings.
struct BEValue {
  enum class Type { Number, String, Bool, Null, Object, Array };
  Type type = Type::Null;
  double number = 0;
  std::string_view text;  // Type::String only

  bool IsNumber() const { return type == Type::Number; }
  bool IsString() const { return type == Type::String; }
};

struct BEMeasurement {
  std::string_view Key;
  BEValue Value;
};

struct BEAssociated {
  std::string_view Key;
  std::string_view Value;
};

// One exported record.
struct BEMetricStat {
  std::string_view Namespace;
  std::string_view Metric;
  int64_t Period = 0;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::span<const BEDimension> Dimensions;
  std::span<const BEAssociated> Associated;
  // In record order; a key that occurs twice keeps its last value when looked up.
  std::span<const BEMeasurement> Measurements;
  bool HasMeasurements = false;  // false: the map is absent or null
  int64_t LogTime = 0;
};

struct BEResponse {
  std::string_view Message;
  int64_t Code = 0;
  bool Success = false;
  std::string_view RequestID;
  std::string_view Cursor;
  int64_t Length = 0;
  int64_t Anchor = 0;
  bool HasNext = false;
  std::vector<BEMetricStat> DataResults;
  bool HasDataResults = false;  // false: the list is absent or null
  std::string_view Raw;         // the body as received
};

// Go-style text of an answer: &{Message Code Success RequestId Cursor Length Anchor HasNext [..]}
// with the records counted, not printed.
std::string FormatBEResponse(const BEResponse& resp);

class BatchExportDecoder {
 public:
  BatchExportDecoder();
  ~BatchExportDecoder();
  BatchExportDecoder(BatchExportDecoder&&) noexcept;
  BatchExportDecoder& operator=(BatchExportDecoder&&) noexcept;

  // Decodes body; padding is appended to its capacity when missing. Invalid UTF-8 inside the
  // body is repaired (replaced by U+FFFD) rather than refused. Errors name what was wrong.
  Result<const BEResponse*> Decode(std::string& body);

  // Where each record's lists lie in the decoder's flat arrays.
  struct RecordSpans {
    struct Range {
      size_t begin = 0, end = 0;
    };
    Range dims, assoc, meas;
  };

 private:
  Status DecodeInto(std::string_view json, size_t capacity);

  // The simdjson parser and its buffers, kept out of this header: simdjson is a large header
  // that only the decoder needs.
  struct Parser;
  std::unique_ptr<Parser> parser_;
  BEResponse resp_;
  std::vector<BEDimension> dims_;
  std::vector<BEAssociated> assoc_;
  std::vector<BEMeasurement> meas_;
  std::vector<RecordSpans> spans_;
  std::string repaired_;
};

}  // namespace obv::metrics
