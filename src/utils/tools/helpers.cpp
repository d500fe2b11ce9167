#include "utils/tools/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/tools/gofmt.h"

namespace obv::tools {

std::string OneLine(std::string_view text, std::string_view sep) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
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

std::string Excerpt(std::string_view text, size_t n) { return OneLine(text.substr(0, n)); }

std::string StringfyError(const Status& err) { return err ? OneLine(err->text()) : "<nil>"; }
std::string StringfyError(const Error& err) { return OneLine(err.text()); }

std::string SinceInMilliSecondsByDuration(std::chrono::nanoseconds elapsed) {
  std::string out =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + "ms";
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
  // Written to a temporary file in the same folder, flushed and renamed over the target, so a
  // crash never leaves a truncated file behind.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(ErrnoText("open", tmp, errno));
  size_t written = 0;
  Status result;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error(ErrnoText("write", tmp, errno));
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!result && sync && ::fsync(fd) != 0) result = Error(ErrnoText("sync", tmp, errno));
  ::close(fd);
  if (!result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Error(ErrnoText("rename", tmp, errno));
  }
  if (result) ::unlink(tmp.c_str());
  return result;
}

Status LogFileWriteBytes(const std::string& path, std::string_view bytes, const Runtime& rt) {
  if (auto err = WriteFileAtomically(path, bytes, true)) return err;
  rt.log().Info("LogFileWrite write len:{}, content len:{}", bytes.size(), bytes.size());
  return std::nullopt;
}

Result<std::string> LogFileReadBytes(const std::string& path, const Runtime& rt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      rt.log().Info("LogFileReadBytes file not exist");
      return std::string();
    }
    Error err(ErrnoText("stat", path, errno));
    rt.log().Error("LogFileReadBytes check file fail err:{}", StringfyError(err));
    return std::unexpected(err);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string content;
  Status failed;
  if (fd < 0) {
    failed = Error(ErrnoText("open", path, errno));
  } else {
    std::array<char, 65536> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = Error(ErrnoText("read", path, errno));
        break;
      }
      if (n == 0) break;
      content.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (failed) {
    rt.log().Error("LogFileReadBytes read file fail err:{}", StringfyError(failed));
    return std::unexpected(*failed);
  }
  rt.log().Info("LogFileReadBytes filepath:{}, filelen:{}", path, content.size());
  return content;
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
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kStdAlphabet[(v >> 18) & 63];
    out += kStdAlphabet[(v >> 12) & 63];
    out += kStdAlphabet[(v >> 6) & 63];
    out += kStdAlphabet[v & 63];
  }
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
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);

  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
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
  if (text.starts_with("v2.5") || text.starts_with("v2.2")) text.remove_prefix(4);
  if (auto std_decoded = Base64Decode(text, false, true)) return *std_decoded;
  if (auto url_decoded = Base64Decode(text, true, false)) return *url_decoded;
  return Fail("Base64DecodeWrapper decode fail");
}

void ContextWrappedSleep(std::chrono::nanoseconds d, const Runtime& rt) { rt.Sleep(d); }

}  // namespace obv::tools
