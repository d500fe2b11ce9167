// What a call of the cloud API gives back: status, headers (canonical names) and body of the
// answer, and its text form for failure logs. Plain value; safe to copy between tasks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errors/errors.h"
#include "utils/http/transport.h"

namespace obv::sdk::responses {

// "x-nbx-request-id" -> "X-Nbx-Request-Id".
std::string CanonicalHeaderKey(std::string_view name);

class CommonResponse {
 public:
  int GetHttpStatus() const { return httpStatus_; }
  const std::map<std::string, std::vector<std::string>>& GetHttpHeaders() const {
    return httpHeaders_;
  }
  const std::string& GetHttpContentString() const { return httpContent_; }
  const std::string& GetHttpContentBytes() const { return httpContent_; }
  // Moves the body out (the response keeps an empty one): for callers that decode in place.
  std::string TakeHttpContent() { return std::move(httpContent_); }
  // False until an HTTP answer has been read into the response.
  bool HasHttpResponse() const { return hasHttpResponse_; }
  bool IsSuccess() const { return httpStatus_ >= 200 && httpStatus_ < 300; }

  // Takes status, headers and body of the answer.
  void parseFromHttpResponse(http::Response&& response);

  // "HTTP/1.1 200 OK\n", "Name: v1;v2\n" per header, an empty line, the body and a line end;
  // a short marker when no answer was read. Masked values never appear in it.
  std::string String() const;
  // Values (a security token, a signature) that String() must never show.
  void SetMaskedValues(std::vector<std::string> values) { masked_ = std::move(values); }

 private:
  int httpStatus_ = 0;
  std::map<std::string, std::vector<std::string>> httpHeaders_;
  std::string httpContent_;
  bool hasHttpResponse_ = false;
  std::vector<std::string> masked_;
};

inline CommonResponse NewCommonResponse() { return CommonResponse{}; }

// Reads the answer into the response; a non-2xx status gives a server error.
std::optional<errors::ServerError> Unmarshal(CommonResponse& response,
                                             http::Response&& httpResponse);

// Replaces every occurrence of each value (as it is, query-encoded and query-encoded twice)
// by the secret mask.
std::string MaskValues(std::string text, const std::vector<std::string>& values);

}  // namespace obv::sdk::responses
