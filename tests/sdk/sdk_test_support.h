// Helpers of the cloud API client tests: a capturing server on 127.0.0.1, the test's own
// HMAC-SHA1 (computed here, never through the client's signing code), query parsing of a raw
// request target, and clocks for signing timestamps.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/query.h"
#include "utils/global_vars/clock.h"
#include "utils/http/local_server.h"
#include "utils/tools/helpers.h"
#include "utils/tools/mutex.h"

namespace obv::testing {

// 2024-05-06T07:08:09Z
inline constexpr int64_t kSignTime = 1714979289;

// Always the same time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  std::chrono::system_clock::time_point now_;
};

// One second later on every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(int64_t unix_seconds) : next_(unix_seconds) {}
  std::chrono::system_clock::time_point Now() const override {
    tools::MutexLock l(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(next_++));
  }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  mutable tools::Mutex mu_;
  mutable int64_t next_ ABSL_GUARDED_BY(mu_);
};

// Base64 of HMAC-SHA1(key, text), computed with OpenSSL directly.
inline std::string TestHmacSha1(const std::string& key, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  return tools::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

inline std::string RawParam(const std::string& target, const std::string& name) {
  for (const auto& [k, v] : RawQuery(target)) {
    if (k == name) return v;
  }
  return "<absent>";
}

inline int CountParam(const std::string& target, const std::string& name) {
  int n = 0;
  for (const auto& [k, v] : RawQuery(target)) n += k == name ? 1 : 0;
  return n;
}

// A server that records every request and answers from a script (200 "{}" when empty).
class CaptureServer {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
  };

  CaptureServer() {
    auto handler = [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Add(r);
      Answer a;
      {
        tools::MutexLock l(mu_);
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
      }
      w.status = a.status;
      for (const auto& [k, v] : a.headers) w.set_header(k, v);
      w.set_content(a.body, "application/json");
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.server().Put(".*", handler);
    server_.server().Delete(".*", handler);
    server_.Start();
  }
  void Push(Answer a) {
    tools::MutexLock l(mu_);
    answers_.push_back(std::move(a));
  }
  std::string Addr() const { return server_.Addr(); }
  const Seen& seen() const { return seen_; }

 private:
  LocalServer<> server_;
  Seen seen_;
  tools::Mutex mu_;
  std::deque<Answer> answers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace obv::testing
