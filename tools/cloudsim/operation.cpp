/*
 * Holds the small helpers that handlers use to read call parameters and to build answers. JSON
 * answers, errors included, start from JsonAnswer, which puts the request id in a header. XML
 * errors are built on their own, with every inserted text escaped.
 */
#include "cloudsim/operation.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "utils/tools/markup.h"

namespace obv::cloudsim {

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
// on such bytes.
std::string JsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parse must end at the last character, so "12a", " 12" and "+12" give nullopt, as does a
// number outside the 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// An absent parameter and an empty one look the same to the caller. The view points into params
// and must not outlive it.
std::string_view Param(const Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

SimResponse JsonAnswer(std::string body, std::string_view request_id) {
  SimResponse r;
  r.status = 200;
  r.content_type = "application/json;charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("x-nbx-request-id", std::string(request_id));
  return r;
}

SimResponse ApiError(int status, std::string_view code, std::string_view message,
                     std::string_view request_id, std::string_view host) {
  SimResponse r = JsonAnswer({}, request_id);
  r.status = status;
  r.body = "{\"RequestId\":" + JsonString(request_id) + ",\"HostId\":" + JsonString(host) +
           ",\"Code\":" + JsonString(code) + ",\"Message\":" + JsonString(message) + "}";
  return r;
}

SimResponse BvsError(int status, std::string_view code, std::string_view message,
                     std::string_view request_id, std::string_view host,
                     std::string_view string_to_sign) {
  SimResponse r;
  r.status = status;
  r.content_type = "application/xml";
  r.headers.emplace_back("X-Bvs-Request-Id", std::string(request_id));
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" +
           tools::EscapeMarkup(code) + "</Code>\n  <Message>" + tools::EscapeMarkup(message) +
           "</Message>\n  <RequestId>" + tools::EscapeMarkup(request_id) +
           "</RequestId>\n  <HostId>" + tools::EscapeMarkup(host) + "</HostId>\n";
  // The element is left out when there is no string to sign, as with the default argument.
  if (!string_to_sign.empty())
    r.body += "  <StringToSign>" + tools::EscapeMarkup(string_to_sign) + "</StringToSign>\n";
  r.body += "</Error>\n";
  return r;
}

}  // namespace obv::cloudsim
