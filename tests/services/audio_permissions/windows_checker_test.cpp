/*
 * Runs the Windows microphone check against a scripted consent store and compares the verdict
 * together with the log line, since different reasons lead to the same verdict. The check looks at
 * the global key first, then at the one for desktop apps, then at the app's own entry. The
 * remaining tests cover the text forms of a status and the Linux checker, which decides by whether
 * an input device exists.
 */
#include "services/audio_permissions/windows_checker.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/log_capture.h"
#include "platform/fake/fake_consent_store.h"
#include "platform/fake/fake_audio_device.h"
#include "services/audio_permissions/linux_checker.h"

namespace desktop::services::audio_permissions {
namespace {

using platform::fake::FakeConsentStore;
const std::string kStore(kMicrophoneConsentStore);
// Built from kStore, so it must stay below it: globals in one source file are initialized from top
// to bottom.
const std::string kNonPackaged = kStore + "\\NonPackaged";

TEST(WindowsPermissionChecker, VerdictTable) {
  struct Case {
    std::string what;
    std::function<void(FakeConsentStore&)> script;
    PermissionStatus::Kind kind;
    std::string line;
  };
  // A missing key and a missing value mean different things at the two levels. Without the global
  // key access is denied, but the key without a value passes. Without the NonPackaged key access
  // is granted as not yet requested, but that key without a value is denied. The value must be
  // exactly Allow, so lower case is refused.
  const std::vector<Case> cases = {
      {"store absent", [](FakeConsentStore&) {}, PermissionStatus::Kind::Denied,
       "Global microphone permission is disabled"},
      {"global deny", [](FakeConsentStore& s) { s.key(kStore).strings["Value"] = "Deny"; },
       PermissionStatus::Kind::Denied, "Global microphone permission is disabled"},
      {"global allow in lower case",
       [](FakeConsentStore& s) { s.key(kStore).strings["Value"] = "allow"; },
       PermissionStatus::Kind::Denied, "Global microphone permission is disabled"},
      {"no global value, no NonPackaged", [](FakeConsentStore& s) { s.key(kStore); },
       PermissionStatus::Kind::AllGranted,
       "No microphone permission requested yet - Windows allows by default"},
      {"NonPackaged without a value", [](FakeConsentStore& s) { s.key(kNonPackaged); },
       PermissionStatus::Kind::Denied, "Desktop apps microphone permission is disabled"},
      {"both allow, our entry used",
       [](FakeConsentStore& s) {
         s.key(kStore).strings["Value"] = "Allow";
         s.key(kNonPackaged).strings["Value"] = "Allow";
         s.key(kNonPackaged + "\\C:#Other#app.exe").numbers["LastUsedTimeStop"] = 1;
         s.key(kNonPackaged + "\\C:#Programs#Kestrum#Kestrum.exe").numbers["LastUsedTimeStop"] = 7;
       },
       PermissionStatus::Kind::AllGranted, "All audio permissions granted (Windows - mic only)"},
      {"both allow, our entry without times",
       [](FakeConsentStore& s) {
         // No global value is set here, and the entry has no usage times. The verdict is the same
         // as for a used entry; only the log line tells them apart.
         s.key(kNonPackaged).strings["Value"] = "Allow";
         s.key(kNonPackaged + "\\C:#Kestrum.exe");
       },
       PermissionStatus::Kind::AllGranted,
       "No microphone permission requested yet - Windows allows by default"},
  };
  for (const auto& c : cases) {
    // Log capture and store are new for each case, so a line written by an earlier case cannot
    // satisfy a later one.
    fakes::LogCapture logs(log::Level::Debug);
    auto store = std::make_shared<FakeConsentStore>();
    c.script(*store);
    WindowsPermissionChecker checker(store, "Kestrum");
    EXPECT_EQ(checker.check_permissions().kind, c.kind) << c.what;
    EXPECT_TRUE(logs.contains(c.line, log::Level::Info)) << c.what;
    // Holds for the early denials too: whichever way the check ends, the registry keys it opened
    // must be closed again.
    EXPECT_EQ(store->open_keys(), 0) << c.what;
  }
}

TEST(WindowsPermissionChecker, LogsWhyAndListsApps) {
  fakes::LogCapture logs(log::Level::Trace);
  auto store = std::make_shared<FakeConsentStore>();
  store->key(kNonPackaged).strings["Value"] = "Allow";
  // A start time without a stop time is enough for the app to be listed below.
  store->key(kNonPackaged + "\\C:#Kestrum.exe").numbers["LastUsedTimeStart"] = 3;
  // Has no usage times and is left out of the list, whereas the packaged app on the next line is
  // listed without them. That makes two apps, and the NonPackaged key itself is not counted as a
  // packaged one.
  store->key(kNonPackaged + "\\C:#Idle.exe");
  store->key(kStore + "\\Some.Store.App");
  WindowsPermissionChecker checker(store, "Kestrum");
  EXPECT_EQ(checker.ensure_permissions().value(), PermissionStatus::all_granted());
  EXPECT_TRUE(logs.contains("Found registry entry for our app: C:#Kestrum.exe"));
  checker.describe_microphone_apps();
  EXPECT_TRUE(logs.contains(
      "Apps with microphone permissions (2): NonPackaged:C:#Kestrum.exe, Packaged:Some.Store.App"));
  EXPECT_EQ(store->open_keys(), 0);

  auto missing = std::make_shared<FakeConsentStore>();
  // The same capture is still running, so this makes sure that the line found afterwards comes
  // from the checker with the empty store.
  EXPECT_TRUE(logs.count("Global microphone registry key not found - permission denied") == 0);
  WindowsPermissionChecker(missing, "Kestrum").check_permissions();
  EXPECT_TRUE(logs.contains("Global microphone registry key not found - permission denied",
                            log::Level::Error));
}

TEST(PermissionStatus, JsonAndDebugForms) {
  EXPECT_EQ(to_json(PermissionStatus::denied()).dump(), R"({"type":"Denied"})");
  // Only the error form carries a message. The members come out in alphabetical order because the
  // JSON library sorts object keys, so message precedes type.
  EXPECT_EQ(to_json(PermissionStatus::error("x")).dump(), R"({"message":"x","type":"Error"})");
  EXPECT_EQ(to_json({PermissionStatus::Kind::SystemAudioOnlyGranted, {}}).dump(),
            R"({"type":"SystemAudioOnlyGranted"})");
  // The debug form puts the message in quotes and escapes the quotes inside it.
  EXPECT_EQ(debug_text(PermissionStatus::error("no \"mic\"")), R"(Error("no \"mic\""))");
  EXPECT_EQ(debug_text(PermissionStatus::all_granted()), "AllGranted");
}

TEST(LinuxPermissionChecker, GrantedWhenAnInputExists) {
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  // One checker is asked three times while the host changes, so it has to look at the devices
  // afresh on each call. In the last step the microphone is still there, but the failed
  // enumeration is reported as an error, not as granted or denied.
  LinuxPermissionChecker checker(host);
  EXPECT_EQ(checker.check_permissions(), PermissionStatus::denied());
  host->add_device({.endpoint = "m", .name = "Mic"});
  EXPECT_EQ(checker.check_permissions(), PermissionStatus::all_granted());
  host->set_enumeration_error("down");
  EXPECT_EQ(checker.check_permissions(), PermissionStatus::error("down"));
}

}  // namespace
}  // namespace desktop::services::audio_permissions
