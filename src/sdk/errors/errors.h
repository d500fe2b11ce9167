// The two error kinds of the cloud API client: ServerError for an answer whose HTTP status is
// not 2xx, ClientError for a failure on the client's side; their codes and texts; and the
// wrappers that look at a server error together with the string the client signed.
// Plain values, safe to copy between tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace obv::sdk::errors {

inline constexpr std::string_view DefaultClientErrorCode = "SDK.ClientError";
inline constexpr std::string_view TimeoutErrorCode = "SDK.TimeoutError";
inline constexpr std::string_view JsonUnmarshalErrorCode = "SDK.JsonUnmarshalError";
inline constexpr std::string_view JsonUnmarshalErrorMessage =
    "Failed to unmarshal response, but you can get the data via "
    "response.GetHttpStatusCode() and response.GetHttpContentString()";
inline constexpr std::string_view CanNotResolveEndpointErrorCode = "SDK.CanNotResolveEndpoint";
inline constexpr std::string_view UnknownRequestTypeErrorCode = "SDK.UnknownRequestType";
inline constexpr std::string_view UnsupportedParamPositionErrorCode =
    "SDK.UnsupportedParamPosition";
inline constexpr std::string_view UnsupportedCredentialErrorCode = "SDK.UnsupportedCredential";
inline constexpr std::string_view InvalidParamErrorCode = "SDK.InvalidParam";

inline constexpr std::string_view SignatureDostNotMatchErrorCode = "SignatureDoesNotMatch";
inline constexpr std::string_view IncompleteSignatureErrorCode = "IncompleteSignature";
inline constexpr std::string_view ThrottlingUserErrorCode = "Throttling.User";
// Every throttling code ("Throttling", "Throttling.User", "Throttling.Api", ...) starts so.
inline constexpr std::string_view ThrottlingErrorCodePrefix = "Throttling";

// "The request timed out {n} times({n} for retry), perhaps ..." plus the suffix.
std::string TimeoutErrorMessage(int attempts, bool readTimeout);
// "Can not resolve endpoint(param = {param}), please check ... guide\n {}".
std::string CanNotResolveEndpointErrorMessage(std::string_view param, std::string_view extra);
std::string UnknownRequestTypeErrorMessage(std::string_view typeName);
std::string UnsupportedParamPositionErrorMessage(std::string_view position);
std::string UnsupportedCredentialErrorMessage(std::string_view typeName);

class ServerError {
 public:
  int HttpStatus() const { return httpStatus; }
  const std::string& RequestId() const { return requestId; }
  const std::string& HostId() const { return hostId; }
  const std::string& ErrorCode() const { return errorCode; }
  const std::string& Recommend() const { return recommend; }
  const std::string& Message() const { return message; }
  const std::string& Comment() const { return comment; }
  // Always none for a server error.
  std::optional<std::string> OriginError() const { return std::nullopt; }
  // "SDK.ServerError\nErrorCode: ...\nRecommend: ...\nRequestId: ...\nMessage: ...".
  std::string Error() const;

  int httpStatus = 0;
  std::string requestId;
  std::string hostId;
  std::string errorCode;
  std::string recommend;
  std::string message;
  std::string comment;
};

// The message is the body, unless the body is JSON with string members "RequestId", "HostId",
// "Code", "Recommend", "Message", which are taken (each only when it is a string).
ServerError NewServerError(int httpStatus, std::string_view responseContent, std::string comment);

class ClientError {
 public:
  // The code, or "SDK.ClientError" when there is none.
  std::string ErrorCode() const;
  int HttpStatus() const { return 400; }
  const std::string& Message() const { return message; }
  const std::optional<std::string>& OriginError() const { return originError; }
  // "[code] message", then "\ncaused by:\n" and the origin's text when there is one.
  std::string Error() const;
  std::string String() const { return Error(); }

  std::string errorCode;
  std::string message;
  std::optional<std::string> originError;  // the text of the error that caused it
};

ClientError NewClientError(std::string_view code, std::string message,
                           std::optional<std::string> origin = std::nullopt);

// Looks at a "SignatureDoesNotMatch" or "IncompleteSignature" error together with the string
// the client signed and sets its recommendation. Returns true when it handled the error.
bool SignatureDostNotMatchWrapper(ServerError& err, const std::string& clientStringToSign);
// Runs the wrappers in order until one handles the error.
void WrapServerError(ServerError& err, const std::string& clientStringToSign);

}  // namespace obv::sdk::errors
