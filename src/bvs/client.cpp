/*
 * Builds a client that lists the buckets of a storage service and turns every outcome into either
 * a decoded result or a BvsError. New layers the settings: defaults first, then the endpoint and
 * keys, then the caller's options, and only then creates the connection from them. ListBuckets
 * sends the request through that connection, stamped with the client's clock, and the status picks
 * the path: 2xx bodies go to DecodeList, the rest to CheckRespCode. A BvsError carries its service
 * part only when the answer could be put into a ServiceError; otherwise it has just a text.
 */
#include "bvs/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

namespace obv::bvs {

namespace {

// Text of whitespace only gives an empty string, as b then meets e. The casts matter because
// isspace is undefined for negative char values.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string StatusLine(int status) {
  std::string out = std::to_string(status);
  // A status without a known reason stays a bare number.
  if (const auto reason = http::StatusText(status); !reason.empty()) {
    out += " " + std::string(reason);
  }
  return out;
}

// pugixml gives a null node for a missing child and empty text for that node, so an absent element
// reads as "" and is no error.
std::string Child(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

// Reads the "Error" element; false when the body is no such XML.
bool ServiceErrFromXML(const std::string& body, ServiceError& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  const pugi::xml_node e = doc.document_element();
  // The root name is checked before out is written, so a false return leaves out as it was.
  if (std::string_view(e.name()) != "Error") return false;
  out.Code = Child(e, "Code");
  out.Message = Child(e, "Message");
  out.RequestId = Child(e, "RequestId");
  out.HostId = Child(e, "HostId");
  out.Endpoint = Child(e, "Endpoint");
  return true;
}

BvsError FromService(ServiceError e) {
  BvsError out;
  // The text must be made before e is moved from.
  out.text = e.Error();
  out.service = std::move(e);
  return out;
}

// The error of a non-2xx answer.
BvsError CheckRespCode(const http::Response& resp) {
  const int status = resp.status;
  const std::string requestId = resp.Header("X-Bvs-Request-Id");
  // Redirects are reported, not read as XML. The number appears twice, since StatusLine begins
  // with it too: 301 starts "bvs: service returned 301,301".
  if (status >= 300 && status <= 307) {
    return BvsError{fmt::format("bvs: service returned {},{}", status, StatusLine(status)), {}};
  }
  ServiceError e;
  e.StatusCode = status;
  e.RequestId = requestId;
  if (resp.body.empty()) return FromService(std::move(e));
  if (!ServiceErrFromXML(resp.body, e)) {
    // Only the wording depends on this range: a 404 with an HTML page has an "invalid response
    // body", while a 308 or 600 takes the other text.
    const bool known = status >= 400 && status <= 505;
    return BvsError{
        fmt::format("{}, status = {}, RequestId = {}",
                    known ? "bvs: service returned invalid response body" : "unkown response body",
                    StatusLine(status), requestId),
        {}};
  }
  e.RawMessage = resp.body;
  e.StatusCode = status;
  e.RequestId = requestId;  // the header wins over the body's element
  return FromService(std::move(e));
}

std::expected<ListBucketsResult, BvsError> DecodeList(const std::string& body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    return std::unexpected(BvsError{std::string("XML syntax error: ") + parsed.description(), {}});
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "ListAllMyBucketsResult") {
    return std::unexpected(BvsError{
        fmt::format("expected element type <ListAllMyBucketsResult> but have <{}>", root.name()),
        {}});
  }
  ListBucketsResult r;
  r.Prefix = Child(root, "Prefix");
  r.Marker = Child(root, "Marker");
  // A missing or non-numeric MaxKeys becomes 0, and a missing IsTruncated becomes false.
  r.MaxKeys = root.child("MaxKeys").text().as_int();
  r.IsTruncated = root.child("IsTruncated").text().as_bool();
  r.NextMarker = Child(root, "NextMarker");
  r.owner.ID = Child(root.child("Owner"), "ID");
  r.owner.DisplayName = Child(root.child("Owner"), "DisplayName");
  // Without a Buckets element the loop runs zero times, giving an empty list rather than an error.
  for (const pugi::xml_node b : root.child("Buckets").children("Bucket")) {
    r.Buckets.push_back(BucketProperties{Child(b, "Name"), Child(b, "Location"),
                                         Child(b, "CreationDate"), Child(b, "StorageClass")});
  }
  return r;
}

}  // namespace

std::string ServiceError::Error() const {
  std::string text = fmt::format(
      "bvs: service returned error: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", "
      "RequestId={}",
      StatusCode, Code, Message, RequestId);
  if (!Endpoint.empty()) text += ", Endpoint=" + Endpoint;
  return text;
}

ClientOption SecurityToken(const std::string& token) {
  // The token is trimmed once, when the option is made, and kept by value.
  return [token = Trim(token)](Client& c) { c.config.SecurityToken = token; };
}

ClientOption Cloud(const config::ObvCloud& cloud) {
  return [scheme = cloud.scheme.empty() ? std::string("https") : cloud.scheme,
          connectTo = cloud.connect_to](Client& c) {
    c.config.Scheme = scheme;
    c.config.ConnectTo = connectTo;
  };
}

ClientOption WithTransport(http::Transport& transport) {
  // Only the address is kept, so the transport must outlive the client; the same holds for the
  // clock below.
  return [&transport](Client& c) { c.transport_ = &transport; };
}

ClientOption WithClock(Clock& clock) {
  return [&clock](Client& c) { c.clock_ = &clock; };
}

Option Marker(const std::string& marker) { return Option{"marker", marker}; }
Option MaxKeys(int n) { return Option{"max-keys", std::to_string(n)}; }

std::expected<std::unique_ptr<Client>, BvsError> New(const std::string& endpoint,
                                                     const std::string& accessKeyID,
                                                     const std::string& accessKeySecret,
                                                     const std::vector<ClientOption>& options) {
  std::unique_ptr<Client> c(new Client());
  c->config = getDefaultBvsConfig();
  c->config.Endpoint = endpoint;
  c->config.AccessKeyID = accessKeyID;
  c->config.AccessKeySecret = accessKeySecret;
  if (auto err = c->url_.Init(endpoint, c->config.IsCname, c->config.IsUseProxy)) {
    return std::unexpected(BvsError{err->text(), {}});
  }
  for (const auto& option : options) option(*c);
  // Checked after the options, because they can change the configuration.
  if (c->config.AuthVersion != "v1" && c->config.AuthVersion != "v2") {
    return std::unexpected(BvsError{
        fmt::format("Init client Error, invalid Auth version: {}", c->config.AuthVersion), {}});
  }
  if (c->transport_ == nullptr) return std::unexpected(BvsError{"bvs: no transport given", {}});
  c->url_.IsProxy = c->config.IsUseProxy;
  // Must follow the options, which supply the transport and may change the scheme, token or
  // connect address.
  c->conn_ = std::make_unique<Conn>(c->config, c->url_, *c->transport_);
  if (auto err = c->conn_->Init()) return std::unexpected(BvsError{err->text(), {}});
  return c;
}

std::expected<ListBucketsResult, BvsError> Client::ListBuckets(
    const std::vector<Option>& options) const {
  ParamMap params;
  // Of two options with the same key the later one wins: Marker("a"), then Marker("b"), sends "b".
  for (const auto& o : options) params[o.key] = o.value;
  auto resp = conn_->DoGetService(params, clock_->Now());
  if (!resp) return std::unexpected(BvsError{resp.error().message, {}});
  if (resp->status < 200 || resp->status > 299) return std::unexpected(CheckRespCode(*resp));
  return DecodeList(resp->body);
}

}  // namespace obv::bvs
