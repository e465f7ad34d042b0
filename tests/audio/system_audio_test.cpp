/*
 * Drives the system audio source against a scripted fake host, with no sound server involved. A
 * test registers an output, makes it the default and creates the source. It then pushes blocks
 * through the host's last stream and reads the mono samples back from the source. That order
 * matters: the source opens the default output during creation, so both its stream and any failure
 * depend on what was scripted before.
 */
#include "audio/system_audio.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "platform/fake/fake_audio_device.h"

namespace desktop::audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;

std::shared_ptr<FakeAudioHost> host_with_output(StreamConfig config) {
  auto host = std::make_shared<FakeAudioHost>();
  host->add_output({.endpoint = "spk", .name = "Desk Speakers", .output_config = config});
  host->set_default_output("spk");
  return host;
}

// Shrinks the vector to the count actually read, so a test can compare the whole result, length
// included.
std::vector<float> drain(SystemAudioSource& source) {
  std::vector<float> out(source.available());
  out.resize(source.read_samples(out));
  return out;
}

TEST(SystemAudioSource, AveragesFramesOfEachSampleType) {
  auto host = host_with_output({48000, 2, SampleFormat::F32});
  auto source = create_system_audio_source(*host, 0);
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  auto stream = host->last_stream();
  EXPECT_EQ(stream->endpoint, "spk");
  EXPECT_EQ(stream->channels, 2);
  // Pairs average to (0.5 + 0.25) / 2 = 0.375 and (-1 + 0) / 2 = -0.5. The lone 0.8 is still
  // divided by two channels, giving 0.4.
  const float block[] = {0.5f, 0.25f, -1.0f, 0.0f, 0.8f};  // the last frame is short
  ASSERT_TRUE(stream->deliver(std::span<const float>(block)));
  EXPECT_EQ(drain(*source.value()), (std::vector<float>{0.375f, -0.5f, 0.4f}));

  auto u16 = host_with_output({44100, 1, SampleFormat::U16});
  auto s2 = create_system_audio_source(*u16, 0);
  ASSERT_TRUE(s2.ok());
  // Unsigned samples are centred on 32768: 49152 becomes (49152 - 32768) / 32768 = 0.5, and 0
  // becomes -1.
  const std::uint16_t ublock[] = {32768, 0, 49152};
  ASSERT_TRUE(u16->last_stream()->deliver(std::span<const std::uint16_t>(ublock)));
  EXPECT_EQ(drain(*s2.value()), (std::vector<float>{0.0f, -1.0f, 0.5f}));
  EXPECT_EQ(s2.value()->sample_rate(), 44100u);
}

// The buffer is sized once (5 s): what does not fit is dropped and counted, never grown, and
// reading wraps around its end.
TEST(SystemAudioSource, ReadsOldestFirstAndDropsWhatDoesNotFit) {
  auto host = host_with_output({100, 1, SampleFormat::F32});  // room for 500 samples
  auto source = create_system_audio_source(*host, 0).value();
  std::vector<float> block(700);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i);
  ASSERT_TRUE(host->last_stream()->deliver(std::span<const float>(block)));
  EXPECT_EQ(source->available(), 500u);
  EXPECT_EQ(source->dropped_samples(), 200u);
  std::vector<float> out(300);
  EXPECT_EQ(source->read_samples(out), 300u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[299], 299.0f);
  // The read left 200 samples and room for 300, so 300 of these 350 fit and the drop count rises
  // from 200 to 250.
  ASSERT_TRUE(host->last_stream()->deliver(std::span<const float>(block).first(350)));
  EXPECT_EQ(source->dropped_samples(), 250u);  // 50 more found it full
  // Larger than what is stored, so the read must return the 500 samples held rather than the size
  // of the span.
  out.resize(1024);
  ASSERT_EQ(source->read_samples(out), 500u);
  EXPECT_EQ(out[0], 300.0f);
  EXPECT_EQ(out[199], 499.0f);
  EXPECT_EQ(out[200], 0.0f);  // the second block, across the wrap
  EXPECT_EQ(out[499], 299.0f);
  EXPECT_EQ(source->available(), 0u);
  EXPECT_EQ(source->read_samples({}), 0u);
}

TEST(SystemAudioSource, MapsFailuresToAudioErrors) {
  struct Case {
    std::function<void(FakeAudioHost&)> script;
    std::string expected;
  };
  // The first case adds no output, so the default names a missing endpoint. The rest fail at
  // successive steps: reading the config, accepting its format, building the stream and starting
  // it.
  const std::vector<Case> cases = {
      {[](FakeAudioHost&) {}, "Audio device not found"},
      {[](FakeAudioHost& h) {
         h.add_output({.endpoint = "o", .name = "O", .output_config = Err(std::string("x"))});
       },
       "Audio config not supported"},
      {[](FakeAudioHost& h) {
         // The config reads fine here, but its sample format is refused with the same error as an
         // unreadable config.
         h.add_output({.endpoint = "o",
                       .name = "O",
                       .output_config = StreamConfig{48000, 2, SampleFormat::I32}});
       },
       "Audio config not supported"},
      {[](FakeAudioHost& h) {
         h.add_output({.endpoint = "o", .name = "O", .build_error = "no loopback"});
       },
       "Stream creation failed: no loopback"},
      {[](FakeAudioHost& h) { h.add_output({.endpoint = "o", .name = "O", .play_error = "busy"}); },
       "Stream creation failed: busy"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeAudioHost>();
    c.script(*host);
    host->set_default_output("o");
    auto source = create_system_audio_source(*host, 7);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().to_string(), c.expected);
  }
}

TEST(SystemAudioSource, DropStopsTheLoopbackOnce) {
  fakes::LogCapture logs;
  auto host = host_with_output({48000, 2, SampleFormat::F32});
  {
    // The inner scope destroys the source while the host lives on, so the stream's state can still
    // be checked afterwards.
    auto source = create_system_audio_source(*host, 0);
    ASSERT_TRUE(source.ok());
    EXPECT_TRUE(host->last_stream()->playing());
  }
  EXPECT_TRUE(host->last_stream()->dropped());
  EXPECT_EQ(logs.count("Stopping Windows system audio capture"), 1u);
  EXPECT_TRUE(logs.contains("Creating new system audio source"));
}

}  // namespace
}  // namespace desktop::audio
