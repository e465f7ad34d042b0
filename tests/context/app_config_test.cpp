/*
 * Checks the application settings and the package details against literal expected values, so a
 * changed name, version, key or pattern shows up as a failed test. The tests share no state: the
 * ones that need settings or package details build them through the maker functions. Open targets
 * go through open_target_allowed with the built-in settings, and the updater key is decoded with
 * libsodium to see what it holds.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "context/app_config.h"
#include "context/deployment.h"

namespace desktop::context {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which does not compile in
// a function that returns one.
ApplicationConfig config() {
  auto c = make_application_config();
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST(AppConfig, CarriesTheBuiltInValues) {
  auto c = config();
  EXPECT_EQ(c.product_name, "Kestrum Agorix");
  EXPECT_EQ(c.version, "0.105.0");
  EXPECT_TRUE(c.identifier.ends_with(".desktop"));
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_TRUE(c.with_global_interface);
}

TEST(AppConfig, ComponentSettingsAreKeyedAsTheComponentsReadThem) {
  auto p = config().plugins;
  // Together with the lookups below this fixes the exact key set: deep-link, os, singleInstance,
  // shell and updater, spelled with this case and these hyphens.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p.at("deep-link").dump(), R"({"desktop":{"schemes":["kestrum"]}})");
  EXPECT_EQ(p.at("os"), nlohmann::json::object());  // present, not absent
  EXPECT_EQ(p.at("singleInstance"), nlohmann::json::object());
  EXPECT_EQ(p.at("shell").at("open").get<std::string>().size(), 70u);

  const auto& updater = p.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint,
            std::string(deployment::kApiBase) + "/update/{{target}}/{{arch}}/{{current_version}}");
  std::string key = updater.at("pubkey");
  // The whole .pub file in base64; its length varies, since minisign writes the key id in the
  // comment without leading zeros (a local build makes a key of its own).
  ASSERT_GE(key.size(), 140u);
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough.
  std::string decoded(key.size(), '\0');
  std::size_t len = 0;
  // With a null end pointer the call fails unless it consumes the whole text, and with no ignore
  // list a line break inside the key fails too.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              key.data(), key.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key"));
}

TEST(AppConfig, OpenPatternAdmitsOnlyItsFourKinds) {
  auto c = config();
  struct Case {
    const char* target;
    bool admitted;
  };
  for (const auto& [target, admitted] : std::vector<Case>{
           {"https://example.com/a?b", true},
           {"http://example.com", true},
           {"http://", true},
           {"mailto:someone@example.com", true},
           {"ms-settings:privacy-microphone", true},
           {"x-apple.systempreferences:com.apple.preference", true},
           {"x-applexsystempreferences:com", false},  // the dot is literal
           {"file:///etc/passwd", false},
           {"kestrum://meetings/42", false},
           {" https://example.com", false},
           {"xhttps://example.com", false},
           {"HTTPS://example.com", false},
           {"https://example.com\nfile:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"", false},
       }) {
    SCOPED_TRACE(target);
    EXPECT_EQ(open_target_allowed(c, target), admitted);
  }
}

TEST(PackageDetails, VersionParsesAndOrdersAsSemanticVersion) {
  auto p = make_package_details();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "Kestrum Agorix");
  EXPECT_EQ(p->authors, "you");
  EXPECT_EQ(p->description.size(), 11u);
  EXPECT_EQ(p->internal_name, "desktop");
  EXPECT_EQ(p->version.major, 0u);
  EXPECT_EQ(p->version.minor, 105u);
  EXPECT_EQ(p->version.patch, 0u);
  EXPECT_TRUE(p->version.pre.empty() && p->version.build.empty());
  EXPECT_EQ(p->version.to_string(), "0.105.0");

  auto v = [](const char* t) { return *SemVer::parse(t); };
  // Numbers compare as numbers: 99 is below 105, although as text "0.99.0" would sort after
  // "0.105.0".
  EXPECT_LT(v("0.99.0"), p->version);
  EXPECT_LT(p->version, v("0.105.1"));
  // Pre-release rules: a longer list of identifiers ranks above its own prefix, a number ranks
  // below a word, 2 is below 11, and a release ranks above its candidates.
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
  // Build metadata takes no part in equality.
  EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0"));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+",
                          "-1.2.3", "1..3", "1.2.3-a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SemVer::parse(bad).ok());
  }
}

}  // namespace
}  // namespace desktop::context
