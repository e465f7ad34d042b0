/*
 * Pins down how device names, the echo-cancellation switch and audio errors turn into values and
 * texts. The name tests feed tables of literal names to pure classifiers, while the route test
 * drives a fake host whose default output is changed between calls. Log lines are part of the
 * contract here: a capture is opened before the calls under test, and its messages are compared
 * down to the quotes and emoji. An edit to wording in the audio code therefore shows up as a
 * failure.
 */
#include "audio/device_utils.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio {
namespace {

TEST(DeviceUtils, ClassifiesInputKindsByName) {
  // "bt" counts in either case but has to stand as a word of its own: "My bt mic" is Bluetooth,
  // while "Ubt device" stays Unknown. A name with no known hint, the empty one included, is
  // Unknown rather than an error.
  const std::vector<std::pair<std::string, DeviceKind>> cases = {
      {"USB Loopback", DeviceKind::Usb},
      {"BT Speaker", DeviceKind::Bluetooth},
      {"Jabra BT", DeviceKind::Bluetooth},
      {"My bt mic", DeviceKind::Bluetooth},
      {"Ubt device", DeviceKind::Unknown},
      {"MacBook Pro Microphone", DeviceKind::BuiltIn},
      {"Internal Mic", DeviceKind::BuiltIn},
      {"BlackHole 2ch", DeviceKind::Virtual},
      {"Bluetooth Headset", DeviceKind::Bluetooth},
      {"", DeviceKind::Unknown}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_device_kind(name), kind) << name;
  EXPECT_EQ(device_kind_text(DeviceKind::BuiltIn), "Built-in");
}

TEST(DeviceUtils, ClassifiesOutputRoutesByName) {
  struct Case {
    // `path` is true when sound from the output is assumed to reach the microphone, which is what
    // makes echo cancellation necessary.
    std::string name;
    bool path;
    std::string_view label;
  };
  // Brand words alone do not decide: "Beats Pill+" is a speaker though "Powerbeats Pro" is
  // earbuds. "Headphones (USB Audio)" and the empty name fall on the speaker side, so in doubt the
  // acoustic path is kept.
  for (const Case& c :
       {Case{"Beats Pill+", true, "speakers"}, Case{"Powerbeats Pro", false, "wireless earbuds"},
        Case{"AirPods Pro", false, "wireless earbuds"}, Case{"Logitech Headset", false, "headset"},
        Case{"Headphones (USB Audio)", true, "speakers"}, Case{"", true, "speakers"}}) {
    const auto r = classify_output_route(c.name);
    EXPECT_EQ(r.acoustic_path, c.path) << c.name;
    EXPECT_EQ(r.label, c.label) << c.name;
  }
}

TEST(DeviceUtils, AecSwitchAndRoutes) {
  // Surrounding blanks are trimmed before the comparison, so " 1\t" switches cancellation off.
  // Words such as "true" do not, nor does a value that is unset or all blanks.
  EXPECT_TRUE(aec_disabled_by(" 1\t"));
  EXPECT_FALSE(aec_disabled_by("true"));
  EXPECT_FALSE(aec_disabled_by("yes"));
  EXPECT_FALSE(aec_disabled_by(std::nullopt));
  EXPECT_FALSE(aec_disabled_by("   "));

  fakes::LogCapture logs;
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  // The host has no output yet. The decision falls back to active with the label "unknown", and
  // the log names the output "unavailable".
  EXPECT_EQ(decide_aec_route(*host), AecRoute::active("unknown"));
  EXPECT_TRUE(logs.contains(
      "🔊 Echo cancellation active: output \"unavailable\" is unknown, acoustic path assumed"));

  // Both outputs lead to a bypass but with different labels, so the later switch tests that a
  // change of label alone counts as a change of route.
  host->add_output({.endpoint = "h", .name = "Zone Headset"});
  host->add_output({.endpoint = "e", .name = "AirPods Max"});
  host->set_default_output("h");
  const AecRoute headset = decide_aec_route(*host);
  EXPECT_EQ(debug_text(headset), "Bypassed { route: \"headset\" }");
  EXPECT_TRUE(logs.contains(
      "🔇 Echo cancellation bypassed: output \"Zone Headset\" is headset, no acoustic path"));
  // Without this, the messages of the first decision would still be there and the check for
  // silence below would fail.
  logs.clear();
  EXPECT_EQ(recheck_aec_route(*host, headset), headset);
  EXPECT_TRUE(logs.messages().empty());
  // The old route is still passed in after the switch; the recheck returns the new one and logs
  // both, with the output's name.
  host->set_default_output("e");
  EXPECT_EQ(recheck_aec_route(*host, headset), AecRoute::bypassed("wireless earbuds"));
  EXPECT_TRUE(logs.contains(
      "🔀 AEC route changed mid-session: Bypassed { route: \"headset\" } -> Bypassed { route: "
      "\"wireless earbuds\" } (output: \"AirPods Max\")"));
  EXPECT_EQ(debug_text(AecRoute::forced_off()), "ForcedOff");
}

TEST(DeviceUtils, LogsInputDevicesAndWarnsAboutAUsbBluetoothMix) {
  fakes::LogCapture logs;
  using records::DeviceInfo;
  // The default device comes first, then the full list. The first flag marks an input and the
  // second the default, so "c" is left out of the log.
  log_input_devices({"id", "USB Mic", true, true}, {{"a", "USB Mic", true, true},
                                                    {"b", "AirPods Bluetooth", true, false},
                                                    {"c", "Speakers", false, false}});
  EXPECT_TRUE(logs.contains("🎤 Default input device: \"USB Mic\" (USB)"));
  EXPECT_TRUE(logs.contains("  📎 Input device: \"USB Mic\" (USB) [default]"));
  EXPECT_TRUE(logs.contains("  📎 Input device: \"AirPods Bluetooth\" (Bluetooth)"));
  EXPECT_FALSE(logs.contains("Speakers"));
  // The mix is found among the listed inputs: one USB and one Bluetooth device are enough for a
  // warning.
  EXPECT_TRUE(
      logs.contains("⚠️ Mixed device types detected: USB + Bluetooth", log::Level::Warn));
}

TEST(AudioError, TextsOfEveryKind) {
  struct Case {
    AudioError::Value value;
    std::string display, user, type, debug;
  };
  const std::vector<Case> cases = {
      {AudioError::NoInputDevice{}, "No input device (microphone) found",
       "No microphone detected. Please check your audio settings.", "no_input_device",
       "NoInputDevice"},
      {AudioError::SetupFailed{5, "bad"}, "Setup failed (Error #5): bad",
       "Audio setup failed (Error #5). Please try again or contact support.", "setup_failed",
       "SetupFailed { code: 5, detail: \"bad\" }"},
      {AudioError::StreamError{"x"}, "Stream error: x", "Audio capture error. Please try again.",
       "stream_error", "StreamError(\"x\")"},
      {AudioError::StreamCreationFailed{"y"}, "Stream creation failed: y",
       "Failed to create audio stream.", "stream_creation_failed", "StreamCreationFailed(\"y\")"},
      {AudioError::ConfigNotSupported{}, "Audio config not supported",
       "Audio configuration not supported.", "config_not_supported", "ConfigNotSupported"},
      {AudioError::PermissionDenied{}, "Audio permission denied", "Audio permission denied.",
       "permission_denied", "PermissionDenied"},
  };
  for (const auto& c : cases) {
    // Each kind has four separate texts; the user message leaves out the detail string, which
    // appears in the display and debug forms.
    const AudioError error(c.value);
    EXPECT_EQ(error.to_string(), c.display);
    EXPECT_EQ(error.user_message(), c.user);
    EXPECT_EQ(error.error_type(), c.type);
    EXPECT_EQ(error.debug_text(), c.debug);
  }
  // A setup failure hands back the code it was built with; a kind that carries none yields an
  // empty result.
  EXPECT_EQ(AudioError(AudioError::SetupFailed{5, "d"}).error_code(), 5u);
  EXPECT_FALSE(AudioError(AudioError::DeviceNotFound{}).error_code());
}

}  // namespace
}  // namespace desktop::audio
