// Authentication of a request against the world's key pairs: the signature of each request
// style, the security token of temporary keys and the freshness of the request time.
// Pure functions over a read-only World; safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "cloudsim/signature.h"
#include "cloudsim/world.h"

namespace obv::cloudsim {

// A request time further than this from the simulator's clock is refused.
inline constexpr std::chrono::minutes kMaxClockSkew{15};

struct Caller {
  const Account* account = nullptr;
  const KeyPair* key = nullptr;
};

struct Refusal {
  enum class Kind {
    Signature,  // the signature does not match: message ends with the server's string to sign
    Auth,       // unknown key, token, request time, missing or malformed signing fields
  };
  Kind kind = Kind::Auth;
  int status = 400;
  std::string code;
  std::string message;
  std::string string_to_sign;  // set for Kind::Signature
};

// The marker after which a signature refusal carries the server's string to sign.
inline constexpr std::string_view kServerStringToSign = "server string to sign is:";

// RPC: the signing fields are among the query and form parameters.
std::expected<Caller, Refusal> VerifyRpc(const World& world, std::string_view method,
                                         const Params& params, TimePoint now);
// ROA: "Authorization: nbx AK:SIGNATURE", the "Date" header, "x-nbx-security-token".
std::expected<Caller, Refusal> VerifyRoa(const World& world, std::string_view method,
                                         std::string_view path, const Params& query,
                                         const HeaderList& headers, TimePoint now);
// Object storage: "Authorization: BVS AK:SIGNATURE", the "Date" header, "X-Bvs-Security-Token".
// Refusals carry object storage's codes and status 403.
std::expected<Caller, Refusal> VerifyBvs(const World& world, std::string_view method,
                                         std::string_view path, const Params& query,
                                         const HeaderList& headers, TimePoint now);

// "Mon, 06 May 2024 07:08:09 GMT" to a time point; nullopt when unreadable.
std::optional<TimePoint> ParseRfc1123(std::string_view text);

}  // namespace obv::cloudsim
