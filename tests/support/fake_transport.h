// An HTTP transport for unit tests: records every request and answers from a queue of
// scripted replies (a response or a transport error); an empty queue answers 200 with no body.
#pragma once

#include <deque>
#include <expected>
#include <mutex>
#include <vector>

#include "utils/http/transport.h"

namespace obv::testing {

class FakeTransport final : public http::Transport {
 public:
  using Reply = std::expected<http::Response, http::TransportError>;

  void Push(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void PushResponse(int status, std::string body = "", http::Headers headers = {}) {
    Push(http::Response{status, std::move(headers), std::move(body)});
  }
  void PushError(http::TransportError::Kind kind, std::string message) {
    Push(std::unexpected(http::TransportError{kind, std::move(message)}));
  }

  Reply Send(const http::Request& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (replies_.empty()) return http::Response{200, {}, ""};
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  std::vector<http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<http::Request> requests_;
};

}  // namespace obv::testing
