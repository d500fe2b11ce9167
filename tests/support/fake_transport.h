// An HTTP transport for unit tests: records every request and answers from a queue of
// scripted replies (a response or a transport error); an empty queue answers from the handler
// when one is set (for tasks that call in no fixed order), else 200 with no body.
// QueryParam reads one decoded query parameter of a recorded request's URL.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "support/query.h"
#include "utils/http/transport.h"
#include "utils/tools/mutex.h"

namespace obv::testing {

class FakeTransport final : public http::Transport {
 public:
  using Reply = std::expected<http::Response, http::TransportError>;

  void Push(Reply reply) {
    tools::MutexLock lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void PushResponse(int status, std::string body = "", http::Headers headers = {}) {
    Push(http::Response{status, std::move(headers), std::move(body)});
  }
  void PushError(http::TransportError::Kind kind, std::string message) {
    Push(std::unexpected(http::TransportError{kind, std::move(message)}));
  }

  using Handler = std::function<Reply(const http::Request&)>;
  // Answers every request that finds the queue empty; called outside the lock.
  void SetHandler(Handler h) {
    tools::MutexLock lock(mu_);
    handler_ = std::move(h);
  }

  Reply Send(const http::Request& request) override {
    Handler h;
    {
      tools::MutexLock lock(mu_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        Reply r = std::move(replies_.front());
        replies_.pop_front();
        return r;
      }
      if (!handler_) return http::Response{200, {}, ""};
      h = handler_;
    }
    return h(request);
  }

  std::vector<http::Request> Requests() const {
    tools::MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable tools::Mutex mu_;
  std::deque<Reply> replies_ ABSL_GUARDED_BY(mu_);
  std::vector<http::Request> requests_ ABSL_GUARDED_BY(mu_);
  Handler handler_ ABSL_GUARDED_BY(mu_);
};

// The decoded value of the query parameter `name` of url ("%XX" and "+" decoded), or
// "<absent>".
inline std::string QueryParam(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : RawQuery(url)) {
    if (QueryUnescape(k) == name) return QueryUnescape(v);
  }
  return "<absent>";
}

}  // namespace obv::testing
