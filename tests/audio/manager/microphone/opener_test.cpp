/*
 * Runs the device opener against a scripted fake host, so that device lists, failures and sample
 * blocks are all set by the test. Listing the inputs feeds the fallback opener, which tries one
 * entry after another and hands back a running stream plus the entry it came from. An open stream
 * then turns delivered blocks into chunks on the recording sender until it is deactivated or
 * destroyed. The choice of a device for a restart is tested apart from any host, as a plain
 * function of its arguments.
 */
#include "audio/manager/microphone/opener.h"

#include <gtest/gtest.h>

#include "audio/recording_bus.h"
#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio::manager::microphone {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDeviceScript;

// The opener shares the host, so devices and errors scripted after construction still reach it.
// `host` must stay declared above `opener`, which is initialised from it.
struct Fixture {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>("fake");
  DeviceMicrophoneOpener opener{host};
  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::shared_ptr<testing::RecordingChunkSender> sender =
      std::make_shared<testing::RecordingChunkSender>();

  void add(std::string endpoint, std::string name) {
    host->add_device({.endpoint = std::move(endpoint), .name = std::move(name)});
  }
};

// Beta moves to the front as the default, while the others keep the order in which they were
// added. A device whose id or name cannot be read is left out without failing the whole list. Ids
// are the host's name and the endpoint, as in "fake:b".
TEST(MicrophoneOpener, EnumeratesDefaultFirstAndSkipsUnreadableDevices) {
  Fixture f;
  f.add("a", "Alpha");
  f.host->add_device({.endpoint = "noid", .name = "No id", .id_fails = true});
  f.add("b", "Beta");
  f.host->add_device({.endpoint = "noname", .name = "", .name_fails = true});
  f.add("c", "Gamma");
  f.host->set_default_input("b");
  const auto entries = f.opener.enumerate_inputs();
  EXPECT_EQ(entries,
            (std::vector<InputDeviceEntry>{
                {"fake:b", "Beta", true}, {"fake:a", "Alpha", false}, {"fake:c", "Gamma", false}}));

  f.host->set_default_input(std::nullopt);
  for (const auto& e : f.opener.enumerate_inputs()) EXPECT_FALSE(e.is_default);
  // A failed enumeration gives an empty list, the same result as a host without devices.
  f.host->set_enumeration_error("boom");
  EXPECT_TRUE(f.opener.enumerate_inputs().empty());
}

TEST(MicrophoneOpener, FallsBackFromAFailingDefault) {
  fakes::LogCapture logs;
  Fixture f;
  // Alpha is the default and so is tried first; its failure is logged and the walk goes on to
  // Beta.
  f.host->add_device({.endpoint = "a", .name = "Alpha", .build_error = "device busy"});
  f.add("b", "Beta");
  f.host->set_default_input("a");
  auto opened = open_microphone_with_fallback(f.opener, f.bus, f.sender);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->entry, (InputDeviceEntry{"fake:b", "Beta", false}));
  EXPECT_EQ(logs.count("❌ Input device \"Alpha\" [default] failed to open: device busy",
                       log::Level::Error),
            1u);
  EXPECT_EQ(logs.count("🎤 Default input failed to open; capturing from fallback device \"Beta\"",
                       log::Level::Warn),
            1u);
  // The stream comes back already started.
  EXPECT_TRUE(f.host->last_stream()->playing());
  EXPECT_EQ(f.host->last_stream()->endpoint, "b");
}

// Each device fails at a different stage: reading its config, accepting its sample format,
// starting the built stream. The final error joins all three reasons in the order tried.
TEST(MicrophoneOpener, ReportsEveryFailureWhenNothingOpens) {
  Fixture f;
  f.host->add_device({.endpoint = "a", .name = "A", .input_config = Err(std::string("gone"))});
  f.host->add_device(
      {.endpoint = "b", .name = "B", .input_config = StreamConfig{48000, 1, SampleFormat::I24}});
  f.host->add_device({.endpoint = "c", .name = "C", .play_error = "cannot start"});
  auto opened = open_microphone_with_fallback(f.opener, f.bus, f.sender);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            "no input device could be opened (3 tried): A: default config: gone; B: unsupported "
            "format I24; C: cannot start");
  // The stream that was built but could not start is released again.
  EXPECT_TRUE(f.host->last_stream()->dropped());
}

TEST(MicrophoneOpener, OpensTheSystemDefaultWhenNothingIsEnumerated) {
  fakes::LogCapture logs;
  Fixture f;
  auto failed = open_microphone_with_fallback(f.opener, f.bus, f.sender);
  ASSERT_FALSE(failed.ok());
  // The system default's own error is passed on as it is, without the "(n tried)" summary.
  EXPECT_EQ(failed.error(), "No default input device");
  EXPECT_TRUE(logs.contains("🎤 No input devices enumerated; trying the system default"));

  f.host->add_output({.endpoint = "hidden", .name = "Hidden mic"});  // not among the inputs
  f.host->set_default_input("hidden");
  auto opened = open_microphone_with_fallback(f.opener, f.bus, f.sender);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // No listed entry matches what was opened, so callers must cope with a stream that names no
  // device.
  EXPECT_FALSE(opened->entry.has_value());
}

TEST(MicrophoneOpener, OpenInputErrors) {
  Fixture f;
  f.add("a", "Alpha");
  // Never added to the host, like a device unplugged between listing and opening.
  const InputDeviceEntry gone{"fake:z", "Zed", false};
  EXPECT_EQ(f.opener.open_input(&gone, f.bus, f.sender).error(),
            "device \"Zed\" is no longer present");
  f.host->set_enumeration_error("server down");
  EXPECT_EQ(f.opener.open_input(&gone, f.bus, f.sender).error(),
            "input device enumeration failed: server down");
}

// At 16 kHz mono no rate change is needed, so a block of 1024 samples makes exactly one chunk. The
// sample 8192 becomes 8192 / 32768 = 0.25.
TEST(MicrophoneStream, DeliversChunksUntilDropped) {
  Fixture f;
  f.host->add_device({.endpoint = "a",
                      .name = "Alpha",
                      .input_config = StreamConfig{16000, 1, SampleFormat::I16}});
  const InputDeviceEntry entry{"fake:a", "Alpha", true};
  {
    auto stream = f.opener.open_input(&entry, f.bus, f.sender);
    ASSERT_TRUE(stream.ok()) << stream.error();
    auto handle = f.host->last_stream();
    const std::vector<std::int16_t> block(1024, 8192);
    EXPECT_FALSE(handle->deliver(std::span<const float>()));  // the stream reads 16-bit samples
    EXPECT_TRUE(handle->deliver(std::span<const std::int16_t>(block)));
    ASSERT_EQ(f.sender->chunks().size(), 1u);
    EXPECT_FLOAT_EQ(f.sender->chunks()[0][0], 0.25f);
    // The device goes on accepting blocks after this, but they no longer become chunks: the count
    // stays at 1. Only the end of the scope releases the device stream.
    stream->deactivate();
    EXPECT_TRUE(handle->deliver(std::span<const std::int16_t>(block)));
    EXPECT_EQ(f.sender->chunks().size(), 1u);
  }
  EXPECT_TRUE(f.host->last_stream()->dropped());
}

TEST(MicrophoneStream, StreamErrorsAreLoggedAndTheStreamKept) {
  fakes::LogCapture logs;
  Fixture f;
  f.add("a", "Alpha");
  // A null entry asks for the system default. Alpha is present but not set as default, and it is
  // not used in its place.
  auto stream = f.opener.open_input(nullptr, f.bus, f.sender);
  ASSERT_FALSE(stream.ok());  // no default set
  f.host->set_default_input("a");
  stream = f.opener.open_input(nullptr, f.bus, f.sender);
  ASSERT_TRUE(stream.ok());
  // An error on a running stream is only logged; the stream is neither stopped nor released.
  f.host->last_stream()->fail("device unplugged");
  EXPECT_TRUE(logs.contains("stream error: device unplugged", log::Level::Error));
  EXPECT_TRUE(f.host->last_stream()->playing());
}

TEST(ChooseRestartDevice, FollowsTheTargetTable) {
  const InputDeviceEntry a{"h:a", "A", false}, b{"h:b", "B", true}, c{"h:c", "C", false};
  const std::vector<InputDeviceEntry> abc{a, b, c}, none_default{a, c};
  struct Case {
    MicRestartTarget target;
    std::vector<InputDeviceEntry> entries;
    // Ids, not names.
    std::vector<std::string> tried;
    std::optional<InputDeviceEntry> current;
    std::optional<InputDeviceEntry> chosen;
    // Whether the list of tried devices is to be cleared.
    bool reset;
  };
  // DefaultDevice picks the marked entry even if it was tried, and resets the list. SameDevice
  // returns the current device and keeps the list. NextDevice takes the first entry that is
  // neither tried nor current: with b tried and a current, that is c. Once b and c are both tried,
  // nothing is left, so it starts over at a with a reset. An empty choice stands for the system
  // default.
  const std::vector<Case> cases = {
      {MicRestartTarget::DefaultDevice, abc, {"h:b"}, a, b, true},
      {MicRestartTarget::DefaultDevice, none_default, {}, a, std::nullopt, true},
      {MicRestartTarget::DefaultDevice, {}, {}, std::nullopt, std::nullopt, true},
      {MicRestartTarget::SameDevice, abc, {}, c, c, false},
      {MicRestartTarget::SameDevice, abc, {}, std::nullopt, std::nullopt, false},
      {MicRestartTarget::NextDevice, abc, {"h:b"}, a, c, false},
      {MicRestartTarget::NextDevice, abc, {"h:b", "h:c"}, a, a, true},
      {MicRestartTarget::NextDevice, abc, {}, std::nullopt, a, false},
      {MicRestartTarget::NextDevice, {}, {}, a, std::nullopt, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const auto choice = choose_restart_device(k.target, k.entries, k.tried, k.current);
    EXPECT_EQ(choice.chosen, k.chosen) << "case " << i;
    EXPECT_EQ(choice.reset_tried, k.reset) << "case " << i;
  }
  EXPECT_EQ(restart_target_name(MicRestartTarget::NextDevice), "NextDevice");
}

}  // namespace
}  // namespace desktop::audio::manager::microphone
