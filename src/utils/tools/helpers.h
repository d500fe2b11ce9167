// Small helpers shared by every part of the exporter: elapsed-time texts, error texts,
// file read/write with log lines, Base64, and the interruptible sleep. All stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::tools {

// Replaces every line end ("\r\n", "\n", "\r") by sep, so that one event stays one log line.
std::string OneLine(std::string_view text, std::string_view sep = ";");
// The first n bytes of an answer, as OneLine: the excerpt a log line shows.
std::string Excerpt(std::string_view text, size_t n = 200);

// The error's text with line ends replaced by ";"; no error gives "<nil>".
std::string StringfyError(const Status& err);
std::string StringfyError(const Error& err);

// "250ms"; ", over1m" from 60 s; ", over2m" above 119.999999999 s.
std::string SinceInMilliSecondsByDuration(std::chrono::nanoseconds elapsed);
std::string SinceInMilliSeconds(std::chrono::system_clock::time_point start, const Runtime& rt);

// Returns an operation that logs "<label> <elapsed>" at info level when run.
std::function<void()> TimeConsumption(std::string label, const Runtime& rt);

using BigIntSlice = std::vector<int64_t>;

// Replaces the file's content with the bytes atomically (temporary file, flush, rename).
Status LogFileWriteBytes(const std::string& path, std::string_view bytes, const Runtime& rt);
// The same without the log line; sync false leaves out the flush to the disk (a crash of the
// process cannot lose the bytes, a crash of the machine may).
Status WriteFileAtomically(const std::string& path, std::string_view bytes, bool sync);
// A missing file gives empty content and no error.
Result<std::string> LogFileReadBytes(const std::string& path, const Runtime& rt);

// Drops a leading "v2.5"/"v2.2", then decodes standard Base64, else URL-safe unpadded Base64.
Result<std::string> Base64DecodeWrapper(std::string_view text);
std::string Base64Encode(std::string_view bytes);
// Strict decoding; nullopt on any invalid input.
std::optional<std::string> Base64Decode(std::string_view text, bool url_safe, bool padded);

// Waits for d or until the root context is cancelled.
void ContextWrappedSleep(std::chrono::nanoseconds d, const Runtime& rt);

}  // namespace obv::tools
