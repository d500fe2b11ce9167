/*
 * Formats elapsed times and errors for log lines, writes and reads whole files, and converts
 * Base64. Error texts and excerpts share OneLine, which keeps them on one line. Both writers fill
 * an AtomicFile and then commit it; LogFileWriteBytes does so through LogFileCommit, which adds
 * the log line. A failed read is both logged and returned as an error. Times are taken from the
 * clock in Runtime.
 */
#include "utils/tools/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/tools/atomic_file.h"
#include "utils/tools/gofmt.h"

namespace obv::tools {

std::string OneLine(std::string_view text, std::string_view sep) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // Skips the '\n' of a "\r\n" pair, so that the pair yields one sep and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += sep;
    } else if (c == '\n') {
      out += sep;
    } else {
      out += c;
    }
  }
  return out;
}

// The cut comes before the replacement, so n counts bytes of the original text; a shorter text is
// taken whole.
std::string Excerpt(std::string_view text, size_t n) { return OneLine(text.substr(0, n)); }

std::string StringfyError(const Status& err) { return err ? OneLine(err->text()) : "<nil>"; }
std::string StringfyError(const Error& err) { return OneLine(err.text()); }

std::string SinceInMilliSecondsByDuration(std::chrono::nanoseconds elapsed) {
  std::string out =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + "ms";
  // The longer limit is tested first, since such a time also passes the other test. Both compare
  // full nanoseconds, not the truncated milliseconds: 61.5 s gives "61500ms, over1m" and exactly
  // 120 s gives "120000ms, over2m".
  if (elapsed > std::chrono::nanoseconds(119999999999LL)) {
    out += ", over2m";
  } else if (elapsed >= std::chrono::seconds(60)) {
    out += ", over1m";
  }
  return out;
}

std::string SinceInMilliSeconds(std::chrono::system_clock::time_point start, const Runtime& rt) {
  return SinceInMilliSecondsByDuration(rt.clock->Now() - start);
}

std::function<void()> TimeConsumption(std::string label, const Runtime& rt) {
  const auto start = rt.clock->Now();
  // The label and start are held by value but rt by reference, so rt must outlive the returned
  // function. Each run measures from the same start.
  return [label = std::move(label), start, &rt] {
    rt.log().Info("{} {}", label, FormatDuration(rt.clock->Now() - start));
  };
}

namespace {

std::string ErrnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view bytes, bool sync) {
  AtomicFile file(path);
  file.Append(bytes);
  return file.Commit(sync);
}

Status LogFileCommit(AtomicFile& file, const Runtime& rt) {
  // A failed commit returns before the log line, so that line appears only after a successful
  // write.
  if (auto err = file.Commit(true)) return err;
  rt.log().Info("LogFileWrite write len:{}, content len:{}", file.size(), file.size());
  return std::nullopt;
}

Status LogFileWriteBytes(const std::string& path, std::string_view bytes, const Runtime& rt) {
  AtomicFile file(path);
  file.Append(bytes);
  return LogFileCommit(file, rt);
}

Result<std::string> LogFileReadBytes(const std::string& path, const Runtime& rt) {
  using Kind = FileReadFailure::Kind;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // By the result alone a caller cannot tell a missing file from an empty one. Any other stat
    // failure is an error.
    if (errno == ENOENT) {
      rt.log().Info("LogFileReadBytes file not exist");
      return std::string();
    }
    Error err(ErrnoText("stat", path, errno));
    rt.log().Error("LogFileReadBytes check file fail err:{}", StringfyError(err));
    return std::unexpected(err);
  }
  // Room after the content for a JSON parser's padding, so that the text is parsed in place.
  auto content = ReadRegularFile(path, SIZE_MAX - 1, /*spare=*/64);
  if (!content) {
    const FileReadFailure& f = content.error();
    // This text stays for a non-regular file that is no directory. A directory gets the system's
    // EISDIR text, and other failures name the step that failed.
    Error err("read " + path + ": not a regular file");
    if (f.kind == Kind::kNotRegular && S_ISDIR(f.mode)) {
      err = Error(ErrnoText("read", path, EISDIR));
    } else if (f.kind != Kind::kNotRegular) {
      const char* op = f.kind == Kind::kOpen ? "open" : f.kind == Kind::kStat ? "stat" : "read";
      err = Error(ErrnoText(op, path, f.err));
    }
    rt.log().Error("LogFileReadBytes read file fail err:{}", StringfyError(err));
    return std::unexpected(err);
  }
  // The size is logged first because the return below moves the content out.
  rt.log().Info("LogFileReadBytes filepath:{}, filelen:{}", path, content->size());
  return std::move(*content);
}

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap for inputs shorter than
  // two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kStdAlphabet[(v >> 18) & 63];
    out += kStdAlphabet[(v >> 12) & 63];
    out += kStdAlphabet[(v >> 6) & 63];
    out += kStdAlphabet[v & 63];
  }
  // One or two bytes may be left; missing ones count as zero bits and '=' fills the group to four
  // characters. "M" (0x4D) gives indexes 19 and 16, so "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kStdAlphabet[(v >> 18) & 63];
    out += kStdAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kStdAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, bool url_safe, bool padded) {
  const std::string_view alphabet = url_safe ? kUrlAlphabet : kStdAlphabet;
  std::array<int8_t, 256> rev;
  // -1 marks characters outside the chosen alphabet, so line ends, spaces and a '=' left in the
  // text make the decoding fail.
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);

  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' are taken off; a third stays in the text and is refused by the lookup.
    size_t pad = 0;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out stay in acc and drop off the top in time; at most the low 12 are
    // still read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TQ", 19 and 16 make 12 bits: the upper 8 give 'M' and 4 zero bits remain. "TR" would
    // leave 0001 and be refused below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Unused trailing bits must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> Base64DecodeWrapper(std::string_view text) {
  // The prefix has to go first: its '.' is in neither alphabet, so both attempts would fail.
  if (text.starts_with("v2.5") || text.starts_with("v2.2")) text.remove_prefix(4);
  // Tests whether decoding succeeded, not whether bytes came out, so empty text gives an empty
  // result and no error.
  if (auto std_decoded = Base64Decode(text, false, true)) return *std_decoded;
  // Also accepts unpadded text made only of letters and digits. URL-safe text with '=' padding
  // fails both attempts.
  if (auto url_decoded = Base64Decode(text, true, false)) return *url_decoded;
  return Fail("Base64DecodeWrapper decode fail");
}

void ContextWrappedSleep(std::chrono::nanoseconds d, const Runtime& rt) { rt.Sleep(d); }

}  // namespace obv::tools
