#include "lib/navigation_guard.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace desktop::lib {
namespace {

using D = NavigationDecision;

NavigationSettings production() {
  return {"https://app.example.com/",
          {"app.example.com", "dev.example.com", "staging.example.com", "beta.example.com",
           "example.lan"},
          {"help.example.com", "example.help"},
          ".tunnel-free.app",
          "example.lan"};
}

NavigationSettings local_development(std::string url = "http://localhost:3000/") {
  auto s = production();
  s.web_app_url = std::move(url);
  return s;
}

struct Case {
  std::string_view target;
  D production;
  D local;
};

TEST(NavigationGuard, DecidesByOriginHostAndScheme) {
  const Case cases[] = {
      // the web application's own origin, any path, query or fragment
      {"https://app.example.com/", D::Allow, D::Allow},
      {"https://app.example.com/meetings/1?x=2#top", D::Allow, D::Allow},
      {"https://APP.example.com:443/a", D::Allow, D::Allow},
      // each web-application host over https on the default port
      {"https://dev.example.com/", D::Allow, D::Allow},
      {"https://staging.example.com/x", D::Allow, D::Allow},
      {"https://beta.example.com/", D::Allow, D::Allow},
      {"https://example.lan/", D::Allow, D::Allow},
      {"https://beta.example.com:443/", D::Allow, D::Allow},
      {"https://beta.example.com:8443/", D::OpenExternally, D::OpenExternally},
      {"http://beta.example.com/", D::OpenExternally, D::OpenExternally},
      {"https://sub.beta.example.com/", D::OpenExternally, D::OpenExternally},
      // help hosts and their subdomains, not look-alikes
      {"https://help.example.com/article", D::Allow, D::Allow},
      {"https://example.help/", D::Allow, D::Allow},
      {"https://widget.example.help/", D::Allow, D::Allow},
      {"https://a.b.help.example.com/", D::Allow, D::Allow},
      {"https://badexample.help/", D::OpenExternally, D::OpenExternally},
      {"https://nothelp.example.com/", D::OpenExternally, D::OpenExternally},
      {"https://example.help:8443/", D::OpenExternally, D::OpenExternally},
      // tunnel shares only in local development
      {"https://abc.tunnel-free.app/", D::OpenExternally, D::Allow},
      {"https://tunnel-free.app/", D::OpenExternally, D::OpenExternally},
      {"http://abc.tunnel-free.app/", D::OpenExternally, D::OpenExternally},
      // loopback on any port only in local development
      {"http://localhost:5173/", D::OpenExternally, D::Allow},
      {"https://127.0.0.1:9/", D::OpenExternally, D::Allow},
      // everything else on the web goes to the browser
      {"https://evil.example.org/", D::OpenExternally, D::OpenExternally},
      {"https://user:pw@app.example.com.evil.org/", D::OpenExternally, D::OpenExternally},
      {"mailto:someone@example.com", D::OpenExternally, D::OpenExternally},
      // schemes that stay inside the web view
      {"data:text/html,hi", D::Allow, D::Allow},
      {"blob:https://app.example.com/123", D::Allow, D::Allow},
      {"about:blank", D::Allow, D::Allow},
      // the rest is dropped
      {"file:///etc/passwd", D::Drop, D::Drop},
      {"javascript:alert(1)", D::Drop, D::Drop},
      {"tel:+123", D::Drop, D::Drop},
      {"kestrum://auth/callback", D::Drop, D::Drop},
      {"not a url", D::Drop, D::Drop},
  };
  auto prod = production();
  auto local = local_development();
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(prod, c.target), c.production) << c.target;
    EXPECT_EQ(decide_navigation(local, c.target), c.local) << c.target;
  }
}

TEST(NavigationGuard, LocalDevelopmentFollowsTheWebAppHost) {
  EXPECT_FALSE(is_local_development(production()));
  EXPECT_TRUE(is_local_development(local_development("http://localhost:3000/")));
  EXPECT_TRUE(is_local_development(local_development("http://127.0.0.1/")));
  EXPECT_TRUE(is_local_development(local_development("https://example.lan/")));
  EXPECT_FALSE(is_local_development(local_development("https://localhost.example.com/")));
}

TEST(NavigationGuard, OwnOriginOnAnotherPortIsAllowedOnlyOnThatPort) {
  auto s = production();
  s.web_app_url = "https://staging-preview.example.com:8443/";
  EXPECT_EQ(decide_navigation(s, "https://staging-preview.example.com:8443/x"), D::Allow);
  EXPECT_EQ(decide_navigation(s, "https://staging-preview.example.com/x"), D::OpenExternally);
}

TEST(NavigationGuard, OpensExternallyWithTheFullAddressAndLogsItRedacted) {
  fakes::LogCapture logs(log::Level::Info);
  std::vector<std::string> opened;
  auto opener = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  const std::string target = "https://user:pw@other.example.org/p?token=secret#f";
  EXPECT_FALSE(navigation_guard(production(), target, opener));
  EXPECT_EQ(opened, std::vector<std::string>{target});
  EXPECT_TRUE(
      logs.contains("blocked webview navigation to external url, opening in system browser: "
                    "https://other.example.org/p"));
  EXPECT_FALSE(logs.contains("secret"));

  EXPECT_TRUE(navigation_guard(production(), "https://app.example.com/x", opener));
  EXPECT_EQ(opened.size(), 1u);
}

TEST(NavigationGuard, FailedOpenIsLoggedAndStillDenied) {
  fakes::LogCapture logs(log::Level::Info);
  auto failing = [](const std::string&) -> Status { return Err(std::string("no browser")); };
  EXPECT_FALSE(navigation_guard(production(), "mailto:a@example.com", failing));
  EXPECT_TRUE(logs.contains("failed to open external url in system browser: no browser",
                            log::Level::Error));
}

TEST(NavigationGuard, UnsupportedSchemesAreDroppedWithoutOpening) {
  fakes::LogCapture logs(log::Level::Info);
  int opened = 0;
  auto opener = [&](const std::string&) -> Status {
    ++opened;
    return {};
  };
  EXPECT_FALSE(navigation_guard(production(), "file:///etc/passwd", opener));
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(logs.contains("blocked webview navigation to unsupported scheme, dropping: "));
}

TEST(NavigationGuard, DeploymentSettingsAdmitTheirOwnWebApp) {
  auto s = deployment_navigation_settings();
  EXPECT_EQ(s.web_hosts.size(), 5u);
  EXPECT_EQ(s.help_hosts.size(), 2u);
  ASSERT_FALSE(s.tunnel_suffix.empty());
  EXPECT_EQ(s.tunnel_suffix.front(), '.');
  EXPECT_EQ(decide_navigation(s, external_webview_url()), D::Allow);
}

}  // namespace
}  // namespace desktop::lib
