// The simulator's request authentication on any request: query and form decoding, the strings
// to sign of the three request styles, the time formats and the checks of each style against
// a small world. A signature written as "SIGN" (the "Signature" parameter, or the signature of
// an Authorization header) is replaced by the right one for the request as it stands, so that
// the checks after the signature are reached.
//
// Input: "METHOD TARGET" on the first line, header lines "Name: value", an empty line, then a
// form body, whose parameters join those of the query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "cloudsim/auth.h"
#include "cloudsim/signature.h"
#include "cloudsim/world.h"
#include "fuzz_support.h"
#include "utils/tools/ascii_case.h"

namespace {

using namespace obv::cloudsim;
using obv::fuzz::Check;

constexpr const char* kWorld = R"(
regions: [rg-central-1]
accounts:
  - user_id: "100"
    keys:
      - {access_key: AK1, access_secret: secret-1}
      - {access_key: STS.AK2, access_secret: secret-2, security_token: tok-2,
         expires: 2023-11-15T00:00:00Z}
      - {access_key: STS.OLD, access_secret: secret-3, security_token: tok-3,
         expires: 2023-11-14T00:00:00Z}
)";
constexpr std::string_view kPlaceholder = "SIGN";

const World& TheWorld() {
  static const World world = [] {
    auto w = ParseWorld(kWorld);
    Check(w.has_value(), "the fuzz world loads");
    return std::move(*w);
  }();
  return world;
}

struct Request {
  std::string method, path;
  Params params;  // query, then the form body's parameters
  HeaderList headers;
};

Request Read(std::string_view text) {
  Request r;
  auto [line, rest] = obv::fuzz::SplitFirstLine(text);
  const size_t space = line.find(' ');
  r.method = line.substr(0, space);
  const std::string_view target = space == std::string_view::npos ? "" : line.substr(space + 1);
  const size_t qmark = target.find('?');
  r.path = target.substr(0, qmark);
  if (qmark != std::string_view::npos) r.params = ParseQuery(target.substr(qmark + 1));
  while (!rest.empty()) {
    std::tie(line, rest) = obv::fuzz::SplitFirstLine(rest);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  if (!rest.empty()) {
    for (auto& [k, v] : ParseQuery(rest)) r.params[k] = std::move(v);
  }
  return r;
}

// The secret of the key an access key id names, or empty.
std::string SecretOf(std::string_view ak) {
  const auto ref = TheWorld().FindKey(ak);
  return ref.key ? ref.key->access_secret : std::string();
}

// Replaces the signature of an "<scheme> AK:SIGN" Authorization header by sign(secret of AK)
// (the header is not part of what is signed).
template <typename Sign>
void SignAuthorization(Request& r, Sign sign) {
  for (auto& [name, value] : r.headers) {
    if (!obv::tools::EqualsIgnoreCase(name, "Authorization")) continue;
    const size_t space = value.find(' ');
    const size_t colon = value.rfind(':');
    if (space != std::string::npos && colon != std::string::npos && space < colon &&
        std::string_view(value).substr(colon + 1) == kPlaceholder) {
      const std::string secret =
          SecretOf(std::string_view(value).substr(space + 1, colon - space - 1));
      value.replace(colon + 1, std::string::npos, sign(secret));
    }
    return;  // the first Authorization header is the one read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1700000000);
  Request r = Read(obv::fuzz::Text(data, size));

  for (const auto& [k, v] : r.params) {
    Check(QueryDecode(QueryEncode(v), true) == v, "query encoding round trip");
    Check(QueryDecode(QueryEncode(k), true) == k, "query encoding round trip");
  }
  ParseRfc1123(FindHeader(r.headers, "Date"));
  if (auto it = r.params.find("Timestamp"); it != r.params.end()) ParseIso8601(it->second);

  const World& world = TheWorld();
  Request rpc = r;
  if (auto it = rpc.params.find("Signature");
      it != rpc.params.end() && it->second == kPlaceholder) {
    const auto ak = rpc.params.find("AccessKeyId");
    it->second = HmacSha1Base64(SecretOf(ak == rpc.params.end() ? "" : ak->second) + "&",
                                RpcStringToSign(rpc.method, rpc.params));
  }
  VerifyRpc(world, rpc.method, rpc.params, now);

  Request roa = r;
  SignAuthorization(roa, [&](const std::string& secret) {
    return HmacSha1Base64(secret, RoaStringToSign(roa.method, roa.path, roa.params, roa.headers));
  });
  VerifyRoa(world, roa.method, roa.path, roa.params, roa.headers, now);

  Request bvs = r;
  SignAuthorization(bvs, [&](const std::string& secret) {
    return HmacSha1Base64(secret, BvsStringToSign(bvs.method, bvs.path, bvs.params, bvs.headers));
  });
  VerifyBvs(world, bvs.method, bvs.path, bvs.params, bvs.headers, now);
  return 0;
}
