/*
 * Builds an Authorization value from the web application's cookie. get_token takes the host from
 * the configured address, has read_cookies fetch the cookies on the main thread, and lets
 * bearer_from_cookies pick the match. The factory checks for the window before it creates a
 * provider.
 */
#include "services/api_client/webview_token_provider.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "runtime/ascii.h"
#include "services/api_client/post_completion.h"

namespace desktop::services::api_client {

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kCookieName = "kestrumToken";

using CookieList = Result<std::vector<shell::Cookie>>;

// Accepts the host itself or a name below it, not a parent domain. For host "example.com" (11
// characters), ".app.example.com" loses its leading dot, and the character at 15 - 11 - 1 = 3 is a
// dot, so it matches. "badexample.com" has 'd' at index 2 and does not. The size test comes first
// to keep that index from wrapping below zero.
bool domain_covers_host(std::string_view domain, std::string_view host) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain == host) return true;
  return domain.size() > host.size() + 1 && domain.ends_with(host) &&
         domain[domain.size() - host.size() - 1] == '.';
}

// Hops to the main thread for the read of the whole cookie store (not only what the page's
// address would be sent: the domain rule below is ours) and resumes the caller on its own
// executor, so no runtime thread is held while the main loop answers.
boost::asio::awaitable<CookieList> read_cookies(std::shared_ptr<shell::AppHandle> app) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(CookieList)>(
      [](auto handler, std::shared_ptr<shell::AppHandle> app) {
        // The awaitable's handler can only be moved, while both nested callbacks capture the
        // completion by copy, hence the shared wrapper.
        detail::SharedCompletion<decltype(handler), CookieList> completion(std::move(handler));
        app->run_on_main([app, completion]() mutable {
          app->cookies_for_url(kMainWindow, std::string(),
                               [completion](CookieList cookies) { completion.complete(cookies); });
        });
      },
      boost::asio::use_awaitable, std::move(app));
}

}  // namespace

WebviewTokenProvider::WebviewTokenProvider(std::shared_ptr<shell::AppHandle> app,
                                           std::string web_app_url)
    : app_(std::move(app)), web_app_url_(std::move(web_app_url)) {}

Result<std::string> bearer_from_cookies(const std::vector<shell::Cookie>& cookies,
                                        std::string_view host) {
  for (const auto& cookie : cookies) {
    // Without the empty-domain test, an empty domain would equal an empty host. The first match in
    // list order wins.
    if (cookie.name != kCookieName || cookie.domain.empty()) continue;
    if (domain_covers_host(cookie.domain, host)) return "Bearer " + cookie.value;
  }
  return Err(std::string(kTokenCookieNotFound));
}

boost::asio::awaitable<Result<std::string>> WebviewTokenProvider::get_token() {
  auto url = boost::urls::parse_uri(web_app_url_);
  if (!url) co_return Err("Failed to parse EXTERNAL_WEBVIEW_URL: " + url.error().message());
  // Cookie domains are compared byte for byte, so the host is lower-cased first.
  std::string host = runtime::ascii_lower(url->encoded_host());
  if (!url->has_authority() || host.empty())
    co_return Err(std::string("No host in EXTERNAL_WEBVIEW_URL"));
  auto cookies = co_await read_cookies(app_);
  if (!cookies) co_return Err("Failed to get cookies: " + cookies.error());
  co_return bearer_from_cookies(*cookies, host);
}

std::function<Result<std::shared_ptr<TokenProvider>>()> token_provider_factory(
    std::shared_ptr<shell::AppHandle> app, std::string web_app_url) {
  return [app = std::move(app),
          web_app_url = std::move(web_app_url)]() -> Result<std::shared_ptr<TokenProvider>> {
    // Checked on each call of the returned function, not when the factory is made, so a window
    // opened in between is found.
    if (!app || !app->has_window(kMainWindow))
      return Err(std::string("main window not available for auth token provider"));
    return std::shared_ptr<TokenProvider>(std::make_shared<WebviewTokenProvider>(app, web_app_url));
  };
}

}  // namespace desktop::services::api_client
