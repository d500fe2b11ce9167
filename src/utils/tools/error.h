// Errors are plain values carrying a fixed English text; Status is "no error" or one error.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace obv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// nullopt means success.
using Status = std::optional<Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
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
