/*
 * Turns a transport answer into a CommonResponse and renders it as text for logs. Unmarshal fills
 * the response and then judges its status, so the caller keeps the details even when it gets an
 * error. String passes its finished text through MaskValues, which covers headers and body alike.
 */
#include "sdk/responses/response.h"

#include "sdk/config/config.h"
#include "sdk/requests/encoding.h"

namespace obv::sdk::responses {

namespace {
constexpr std::string_view kNoHttpResponse = "<no http response>";
}

// The flag is true at the start and after each '-': "CONTENT-type" becomes "Content-Type". Only
// ASCII letters change, whatever the locale.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void CommonResponse::parseFromHttpResponse(http::Response&& response) {
  httpStatus_ = response.status;
  // Clearing first lets a response be reused without keeping headers of an earlier answer.
  httpHeaders_.clear();
  for (auto& [name, value] : response.headers) {
    // Names that differ only in case share one entry, with their values in arrival order.
    httpHeaders_[CanonicalHeaderKey(name)].push_back(std::move(value));
  }
  httpContent_ = std::move(response.body);
  hasHttpResponse_ = true;
}

std::string CommonResponse::String() const {
  if (!hasHttpResponse_) return std::string(kNoHttpResponse);
  std::string out = "HTTP/1.1 " + std::to_string(httpStatus_);
  const std::string_view reason = http::StatusText(httpStatus_);
  if (!reason.empty()) out += " " + std::string(reason);
  out += "\n";
  for (const auto& [name, values] : httpHeaders_) {
    out += name + ": ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ";";
      out += values[i];
    }
    out += "\n";
  }
  out += "\n" + httpContent_ + "\n";
  return masked_.empty() ? out : MaskValues(std::move(out), masked_);
}

std::optional<errors::ServerError> Unmarshal(CommonResponse& response,
                                             http::Response&& httpResponse) {
  response.parseFromHttpResponse(std::move(httpResponse));
  if (!response.IsSuccess()) {
    return errors::NewServerError(response.GetHttpStatus(), response.GetHttpContentString(), "");
  }
  // Common responses are not decoded: the callers read the body themselves.
  return std::nullopt;
}

std::string MaskValues(std::string text, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    // An empty value matches at every position, so the loop below would insert masks without end.
    if (value.empty()) continue;
    const std::string once = requests::QueryEscape(value);
    // The raw form goes last because it can be the start of an encoded one: for "a%", masking it
    // first would turn "a%25" into the mask followed by "25".
    for (const std::string& form : {requests::QueryEscape(once), once, value}) {
      size_t at = 0;
      while ((at = text.find(form, at)) != std::string::npos) {
        text.replace(at, form.size(), config::kSecretMask);
        // Stepping past the mask keeps the search from matching inside it and looping forever.
        at += config::kSecretMask.size();
      }
    }
  }
  return text;
}

}  // namespace obv::sdk::responses
