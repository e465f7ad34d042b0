/*
 * Tests how a bearer token is found among the web view's cookies, first as a plain rule over a
 * cookie list and then through the provider's coroutine. The provider runs on the runner's
 * threads, while its cookie read is answered only when the test thread drains the fake's main
 * queue. A test that waits for a token without draining would therefore hang, and the fixture's
 * helper does both in turn.
 */
#include "services/api_client/webview_token_provider.h"

#include <gtest/gtest.h>

#include "fakes/fake_app_handle.h"
#include "fakes/coroutine_runner.h"

namespace desktop::services::api_client {
namespace {

using shell::Cookie;

Cookie token_cookie(std::string domain, std::string value = "tok") {
  return {"kestrumToken", std::move(value), std::move(domain), "/"};
}

TEST(BearerFromCookies, DomainAndNameRules) {
  const std::string host = "app.example.com";
  struct Case {
    std::vector<Cookie> cookies;
    std::optional<std::string> bearer;
  };
  // A cookie's domain must be the host itself, with or without a leading dot, or lie below it. The
  // xapp case ends in the host's text without a dot in front, so a bare suffix comparison would
  // wrongly take it. The parent domain's cookie is passed over even when it comes first, and among
  // matches the first wins. An empty value still counts as found and gives a bearer with nothing
  // after the space.
  const Case cases[] = {
      {{token_cookie("app.example.com")}, "Bearer tok"},
      {{token_cookie(".app.example.com")}, "Bearer tok"},
      {{token_cookie("eu.app.example.com")}, "Bearer tok"},
      {{token_cookie("example.com")}, std::nullopt},
      {{token_cookie("")}, std::nullopt},
      {{token_cookie("xapp.example.com")}, std::nullopt},
      {{{"kestrumtoken", "tok", "app.example.com", "/"}}, std::nullopt},
      {{token_cookie("example.com", "parent"), token_cookie("app.example.com", "first"),
        token_cookie("app.example.com", "second")},
       "Bearer first"},
      {{token_cookie("app.example.com", "")}, "Bearer "},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = bearer_from_cookies(c.cookies, host);
    if (c.bearer) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.bearer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kTokenCookieNotFound);
    }
  }
}

class WebviewTokenProviderTest : public ::testing::Test {
 protected:
  // The test thread plays the main thread: it answers cookie reads until the token arrives.
  Result<std::string> token(TokenProvider& provider) {
    auto future = runner_.spawn(provider.get_token());
    // The short wait lets the runner make progress between drains. Calling get() straight away
    // would block the only thread that can answer the read.
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      app_->drain_main();
    return future.get();
  }

  std::shared_ptr<fakes::FakeAppHandle> app_ = std::make_shared<fakes::FakeAppHandle>();
  test::CoroutineRunner runner_;
};

TEST_F(WebviewTokenProviderTest, ReadsTheWholeStoreAfreshOnEveryCall) {
  // The host is written in mixed case while the cookie domains are in lower case, so they match
  // only if case is ignored.
  WebviewTokenProvider provider(app_, "https://App.Example.com/home?x=1");
  // Neither would be sent to the page's own address: one belongs to a sub-domain, one to
  // another path. The provider's own domain rule finds the first.
  Cookie on_sub_domain = token_cookie("eu.app.example.com", "one");
  // Its path is outside the page's, but the path plays no part in the choice: once it is the only
  // cookie left, its token is returned.
  Cookie on_a_path = token_cookie("app.example.com", "two");
  on_a_path.path = "/api";
  app_->set_cookies({on_sub_domain, on_a_path});
  auto first = token(provider);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "Bearer one");
  EXPECT_EQ(app_->cookie_requests().back(), "");  // the whole store
  app_->set_cookies({on_a_path});
  EXPECT_EQ(token(provider).value(), "Bearer two");

  // The same provider has already returned two tokens; it must now fail instead of repeating the
  // last one.
  app_->set_cookies({});  // signed out
  auto second = token(provider);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kTokenCookieNotFound);
}

TEST_F(WebviewTokenProviderTest, ReportsAddressAndCookieStoreFailures) {
  // This address parses but has no host, which gives a different error from text that does not
  // parse at all.
  WebviewTokenProvider no_host(app_, "file:///index.html");
  EXPECT_EQ(token(no_host).error(), "No host in EXTERNAL_WEBVIEW_URL");
  WebviewTokenProvider unparsable(app_, "not a url");
  EXPECT_TRUE(token(unparsable).error().starts_with("Failed to parse EXTERNAL_WEBVIEW_URL: "));

  WebviewTokenProvider provider(app_, "https://app.example.com/");
  app_->fail_cookies("web view gone");
  EXPECT_EQ(token(provider).error(), "Failed to get cookies: web view gone");
}

TEST_F(WebviewTokenProviderTest, TheCaptureFactoryNeedsTheMainWindow) {
  // The factory looks for the window each time it is called, not when it is made: the same factory
  // succeeds first and fails once the window is removed. A null app handle gives the same error as
  // a missing window.
  auto factory = token_provider_factory(app_, "https://app.example.com/");
  app_->set_cookies({token_cookie("app.example.com", "one")});
  auto provider = factory();
  ASSERT_TRUE(provider.ok()) << provider.error();
  EXPECT_EQ(token(**provider).value(), "Bearer one");

  app_->remove_window("main");
  auto none = factory();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "main window not available for auth token provider");
  EXPECT_EQ(token_provider_factory(nullptr, "https://app.example.com/")().error(),
            "main window not available for auth token provider");
}

TEST_F(WebviewTokenProviderTest, NoRuntimeThreadWaitsForTheMainThread) {
  // With one runtime thread, a blocking read would starve the second coroutine.
  test::CoroutineRunner single(1);
  WebviewTokenProvider provider(app_, "https://app.example.com/");
  app_->set_cookies({token_cookie("app.example.com")});
  auto pending = single.spawn(provider.get_token());
  auto other = single.spawn([]() -> boost::asio::awaitable<int> { co_return 7; }());
  // Nobody has drained the main queue yet, so this finishes only if the pending read has given up
  // the single thread. The ten seconds merely bound a failing run.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  // Confirms that the read was still unanswered while the other coroutine ran; otherwise the check
  // above would prove nothing.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    app_->drain_main();
  EXPECT_EQ(*pending.get(), "Bearer tok");
}

}  // namespace
}  // namespace desktop::services::api_client
