// Where the automation plug-in exists, and what it adds to the shell.
#include "plugins/webdriver/plugin.h"

#include <gtest/gtest.h>

#include "context/deployment.h"
#include "context/environment.h"

namespace desktop::plugins::webdriver {
namespace {

TEST(AutomationPlugin, OnlyDevStagingAndLocalGetTheBridge) {
  struct Case {
    std::string_view api_base;
    std::string_view environment;
    bool enabled;
  };
  const Case cases[] = {
      // The production preset's API base (cmake/deployment.cmake): never a bridge there.
      {"https://api.kestrum.com/api", "production", false},
      {"https://api.beta.kestrum.com/api", "beta", false},
      {"https://api.dev.kestrum.com/api", "dev", true},
      {"https://api.stage.kestrum.com/api", "staging", true},
      {"http://127.0.0.1:17420/api", "local", true},
      {"https://api.kestrum.lan/api", "local", true},
  };
  for (const auto& c : cases) {
    auto environment = context::detect_environment(c.api_base);
    EXPECT_EQ(environment, c.environment) << c.api_base;
    EXPECT_EQ(automation_enabled(environment, "local"), c.enabled) << c.api_base;
    // A production build has none, even where its API host's name reads like another one.
    EXPECT_FALSE(automation_enabled(environment, "production")) << c.api_base;
  }
  for (std::string_view host :
       {"https://api.landmark.example/api", "https://api.devices.example/api",
        "https://api.backstage.example/api"})
    EXPECT_FALSE(automation_enabled(context::detect_environment(host), "production")) << host;
  // This build's own preset.
  if (context::deployment::kName == "local") {
    EXPECT_EQ(context::detect_environment(context::deployment::kApiBase), "local");
  }
}

TEST(AutomationPlugin, IsAComponentNamedWebdriverWithItsScriptInAScopeOfItsOwn) {
  auto component = init({.page_script = "var x = 1;"});
  EXPECT_EQ(component.name, "webdriver");
  ASSERT_EQ(component.page_scripts.size(), 1u);
  EXPECT_EQ(component.page_scripts[0], "(function () {\nvar x = 1;\n})();");
  EXPECT_TRUE(component.commands.empty());
  EXPECT_TRUE(component.setup);
  EXPECT_NE(init({}).page_scripts[0].find(std::string(page_bridge_script())), std::string::npos);
}

}  // namespace
}  // namespace desktop::plugins::webdriver
