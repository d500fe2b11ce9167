// Errors are plain values carrying a fixed English text and a kind; Status is "no error" or one
// error. The kind is set by whoever creates the error and read by whoever decides what follows.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace obv {

enum class ErrorKind {
  kPermanent,  // the request itself is refused: asking again gets the same answer
  kTransient,  // worth trying again later, the position is kept (transport failure, 5xx,
               // throttling, 429)
  kStopped,    // a stop was requested before the work finished
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool transient() const { return kind_ == ErrorKind::kTransient; }
  bool stopped() const { return kind_ == ErrorKind::kStopped; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kPermanent;
};

// nullopt means success.
using Status = std::optional<Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

// The kind of an answer whose HTTP status is not 2xx: a server failure (5xx) or "too many
// requests" (429) is transient, any other refusal permanent.
constexpr ErrorKind KindOfHttpStatus(int status) {
  return status >= 500 || status == 429 ? ErrorKind::kTransient : ErrorKind::kPermanent;
}

}  // namespace obv

template <>
struct fmt::formatter<obv::Error> : fmt::formatter<std::string_view> {
  auto format(const obv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// A Status prints as its error text, or "<nil>" when there is none.
template <>
struct fmt::formatter<obv::Status> : fmt::formatter<std::string_view> {
  auto format(const obv::Status& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s ? std::string_view(s->text()) : "<nil>", ctx);
  }
};
