// The error of one cloud API call: a server error (with the answer it came from), a client
// error, or a plain error (an invalid setting, a transport failure returned as it is).
// Callers read ErrorCode() ("Throttling.User"), HttpStatus(), Error() and Response(), and Kind()
// to decide whether the call is worth making again.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <variant>

#include "sdk/errors/errors.h"
#include "sdk/responses/response.h"
#include "utils/tools/error.h"

namespace obv::sdk::errors {

class SdkError {
 public:
  SdkError(ServerError e, responses::CommonResponse r)
      : error_(std::move(e)), response_(std::move(r)) {}
  SdkError(ClientError e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  SdkError(obv::Error e) : error_(std::move(e)) {}   // NOLINT

  bool IsServerError() const { return std::holds_alternative<ServerError>(error_); }
  bool IsClientError() const { return std::holds_alternative<ClientError>(error_); }
  const ServerError* AsServerError() const { return std::get_if<ServerError>(&error_); }
  const ClientError* AsClientError() const { return std::get_if<ClientError>(&error_); }

  // A server error's code, a client error's code (or "SDK.ClientError"); empty otherwise.
  std::string ErrorCode() const;
  // A server error's status, 400 for a client error, 0 otherwise.
  int HttpStatus() const;
  std::string Message() const;
  // The full text, as logged.
  std::string Error() const;
  // Whether the server refused the call for the caller's request rate: a "Throttling" code,
  // 429 or 503.
  bool Throttled() const;
  // Transient when no answer came (a transport failure, a time-out: the client and plain
  // errors) or the server failed (5xx) or throttled the call; permanent for any other answer
  // of the server.
  ErrorKind Kind() const;
  // The answer of a server error; an empty response (text: a short marker) otherwise.
  const responses::CommonResponse& Response() const { return response_; }

 private:
  std::variant<ServerError, ClientError, obv::Error> error_;
  responses::CommonResponse response_;
};

inline std::string SdkError::ErrorCode() const {
  if (const auto* s = AsServerError()) return s->ErrorCode();
  if (const auto* c = AsClientError()) return c->ErrorCode();
  return "";
}

inline int SdkError::HttpStatus() const {
  if (const auto* s = AsServerError()) return s->HttpStatus();
  if (const auto* c = AsClientError()) return c->HttpStatus();
  return 0;
}

inline std::string SdkError::Message() const {
  if (const auto* s = AsServerError()) return s->Message();
  if (const auto* c = AsClientError()) return c->Message();
  return std::get<obv::Error>(error_).text();
}

inline std::string SdkError::Error() const {
  if (const auto* s = AsServerError()) return s->Error();
  if (const auto* c = AsClientError()) return c->Error();
  return std::get<obv::Error>(error_).text();
}

inline bool SdkError::Throttled() const {
  const auto* s = AsServerError();
  return s != nullptr && (s->ErrorCode().starts_with(ThrottlingErrorCodePrefix) ||
                          s->HttpStatus() == 429 || s->HttpStatus() == 503);
}

inline ErrorKind SdkError::Kind() const {
  if (AsServerError() == nullptr || Throttled()) return ErrorKind::kTransient;
  return KindOfHttpStatus(HttpStatus());
}

// nullopt means success.
using SdkStatus = std::optional<SdkError>;

}  // namespace obv::sdk::errors

template <>
struct fmt::formatter<obv::sdk::errors::SdkError> : fmt::formatter<std::string_view> {
  auto format(const obv::sdk::errors::SdkError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Error(), ctx);
  }
};
