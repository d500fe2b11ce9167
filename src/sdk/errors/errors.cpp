/*
 * Turns failed cloud API calls into error values and readable texts. A server answer becomes a
 * ServerError whose fields are read out of its body; WrapServerError then compares the string the
 * server quotes as signed with the one the client signed, to tell a wrong secret from a difference
 * in what was signed. That step changes only the recommendation, so it has to run before Error()
 * for the text to show the result. Client-side failures carry a code, a message and optionally the
 * text of their cause.
 */
#include "sdk/errors/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sdk/config/config.h"
#include "sdk/errors/string_to_sign.h"
#include "sdk/requests/encoding.h"

namespace obv::sdk::errors {

namespace {

constexpr std::string_view kServerStringMarker = ServerStringToSignMarker;
constexpr std::string_view kRecommendBadSecret =
    "InvalidAccessKeySecret: Please check you AccessKeySecret";
constexpr std::string_view kRecommendReportDefect =
    "This may be a defect of the client library: please report it, with the client and server "
    "strings to sign shown by DEBUG=sdk, on the obv-exporter issue tracker. Thank you.";

}  // namespace

std::string TimeoutErrorMessage(int attempts, bool readTimeout) {
  std::string msg = fmt::format(
      "The request timed out {} times({} for retry), perhaps we should have the threshold "
      "raised a little?",
      attempts, attempts);
  msg += readTimeout ? " Read timeout. Please set a valid ReadTimeout."
                     : " Connect timeout. Please set a valid ConnectTimeout.";
  return msg;
}

std::string CanNotResolveEndpointErrorMessage(std::string_view param, std::string_view extra) {
  return fmt::format(
      "Can not resolve endpoint(param = {}), please check your accessKey with secret, and read "
      "the user guide\n {}",
      param, extra);
}

std::string UnknownRequestTypeErrorMessage(std::string_view typeName) {
  return fmt::format("Unknown Request Type: {}", typeName);
}

std::string UnsupportedParamPositionErrorMessage(std::string_view position) {
  return fmt::format("Specified param position ({}) is not supported, please upgrade sdk and retry",
                     position);
}

std::string UnsupportedCredentialErrorMessage(std::string_view typeName) {
  return fmt::format("Specified credential (type = {}) is not supported, please check", typeName);
}

// Comment and recommendation are joined with nothing between them, so "A" and "B" print as
// "Recommend: AB". The HTTP status and the host id are left out of the text.
std::string ServerError::Error() const {
  return fmt::format("SDK.ServerError\nErrorCode: {}\nRecommend: {}\nRequestId: {}\nMessage: {}",
                     errorCode, comment + recommend, requestId, message);
}

ServerError NewServerError(int httpStatus, std::string_view responseContent, std::string comment) {
  ServerError e;
  e.httpStatus = httpStatus;
  e.comment = std::move(comment);
  // The raw body goes in first, so it survives when the body is not a JSON object or has no string
  // "Message". For example, {"Code":"Throttling","Message":5} sets the code and keeps the whole
  // body as the message.
  e.message = std::string(responseContent);
  // The false turns parse exceptions off: malformed or empty input yields a discarded value,
  // tested on the next line.
  const auto data = nlohmann::json::parse(responseContent, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return e;
  const auto take = [&](const char* key, std::string& into) {
    const auto it = data.find(key);
    if (it != data.end() && it->is_string()) into = it->get<std::string>();
  };
  take("RequestId", e.requestId);
  take("HostId", e.hostId);
  take("Code", e.errorCode);
  take("Recommend", e.recommend);
  take("Message", e.message);
  return e;
}

std::string ClientError::ErrorCode() const {
  return errorCode.empty() ? std::string(DefaultClientErrorCode) : errorCode;
}

std::string ClientError::Error() const {
  std::string text = fmt::format("[{}] {}", ErrorCode(), message);
  // Tests for presence, not content: an origin holding an empty string still adds the "caused by"
  // line.
  if (originError) text += "\ncaused by:\n" + *originError;
  return text;
}

ClientError NewClientError(std::string_view code, std::string message,
                           std::optional<std::string> origin) {
  return ClientError{std::string(code), std::move(message), std::move(origin)};
}

bool SignatureDostNotMatchWrapper(ServerError& err, const std::string& clientStringToSign) {
  if ((err.errorCode != SignatureDostNotMatchErrorCode &&
       err.errorCode != IncompleteSignatureErrorCode) ||
      clientStringToSign.empty()) {
    return false;
  }
  const size_t at = err.message.find(kServerStringMarker);
  // With no quoted server string there is nothing to compare, so the error counts as handled and
  // keeps the recommendation it came with.
  if (at == std::string::npos) return true;
  const size_t from = at + kServerStringMarker.size();
  // The quoted string ends at a second marker if there is one, otherwise at the end of the
  // message.
  const size_t next = err.message.find(kServerStringMarker, from);
  const std::string serverStringToSign =
      err.message.substr(from, next == std::string::npos ? std::string::npos : next - from);
  // Equal strings mean both sides signed the same text, which leaves the secret as the difference.
  // The comparison is byte for byte on the unmasked strings; masking applies only to the log lines
  // below.
  if (serverStringToSign == clientStringToSign) {
    err.recommend = std::string(kRecommendBadSecret);
  } else {
    config::Debugf("Client StringToSign: {}", requests::MaskStringToSign(clientStringToSign));
    config::Debugf("Server StringToSign: {}", requests::MaskStringToSign(serverStringToSign));
    err.recommend = std::string(kRecommendReportDefect);
  }
  return true;
}

void WrapServerError(ServerError& err, const std::string& clientStringToSign) {
  using Wrapper = bool (*)(ServerError&, const std::string&);
  static constexpr Wrapper kWrappers[] = {&SignatureDostNotMatchWrapper};
  for (const Wrapper w : kWrappers) {
    // The first wrapper to return true ends the loop, so the order of the table decides which one
    // wins.
    if (w(err, clientStringToSign)) return;
  }
}

}  // namespace obv::sdk::errors
