// A token provider that answers what the test last told it.
#pragma once

#include <mutex>
#include <string>
#include <boost/asio/awaitable.hpp>

#include "services/api_client/token_provider.h"

namespace desktop::test {

class ScriptedTokens final : public services::api_client::TokenProvider {
 public:
  explicit ScriptedTokens(std::string token) : answer_(std::move(token)) {}

  boost::asio::awaitable<Result<std::string>> get_token() override {
    std::lock_guard lock(mutex_);
    co_return answer_;
  }
  void answer(Result<std::string> a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }

 private:
  std::mutex mutex_;
  Result<std::string> answer_;
};

}  // namespace desktop::test
