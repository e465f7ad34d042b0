// The token provider over the main window's cookie store: "Bearer " and the value of the web
// application's session cookie, looked up afresh on every call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/api_client/token_provider.h"
#include "shell/app_handle.h"

namespace desktop::services::api_client {

class WebviewTokenProvider final : public TokenProvider {
 public:
  // `web_app_url` is the address the main window loads; only its host is used.
  WebviewTokenProvider(std::shared_ptr<shell::AppHandle> app, std::string web_app_url);

  boost::asio::awaitable<Result<std::string>> get_token() override;

 private:
  std::shared_ptr<shell::AppHandle> app_;
  std::string web_app_url_;
};

// The capture start's one-shot source of a provider over the window labelled "main"; without
// that window it answers "main window not available for auth token provider".
std::function<Result<std::shared_ptr<TokenProvider>>()> token_provider_factory(
    std::shared_ptr<shell::AppHandle> app, std::string web_app_url);

// The first cookie named kestrumToken whose domain is `host` or one of its sub-domains, as the
// Authorization value; kTokenCookieNotFound when none matches.
Result<std::string> bearer_from_cookies(const std::vector<shell::Cookie>& cookies,
                                        std::string_view host);

}  // namespace desktop::services::api_client
