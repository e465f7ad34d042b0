// Against the test PulseAudio server of scripts/services: null sink "spk" (default output),
// virtual microphone "vmic" (default input) fed through the sink "micfeed".
#include "platform/linux/pulse_audio_device.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace desktop::platform::linux {
namespace {

using namespace std::chrono_literals;

TEST(PulseAudioDevice, ListsSourcesWithoutMonitorsAndTheDefaults) {
  auto host = make_pulse_audio_host("pulse-itest");
  auto inputs = host->input_devices();
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  std::vector<std::string> ids;
  for (auto& d : inputs.value()) ids.push_back(d->id().value());
  // Device ids put "pulse:" before the server's own source or sink name, so the source that pactl
  // knows as "vmic" is looked up here as "pulse:vmic".
  EXPECT_NE(std::find(ids.begin(), ids.end(), "pulse:vmic"), ids.end());
  // PulseAudio gives each sink a monitor source, such as "spk.monitor", which records what is
  // played rather than a microphone, so none may appear among the inputs.
  for (auto& id : ids) EXPECT_EQ(id.find(".monitor"), std::string::npos) << id;

  auto input = host->default_input_device();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->id().value(), "pulse:vmic");
  EXPECT_EQ(input->name().value(), "VirtualMic");
  auto config = input->default_input_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_format, SampleFormat::F32);

  auto output = host->default_output_device();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->id().value(), "pulse:spk");
  EXPECT_EQ(output->name().value(), "NullSpeaker");
  EXPECT_EQ(output->default_output_config()->channels, 2);
  // Asking an input device for an output configuration has to come back as an error, not as some
  // default format.
  EXPECT_FALSE(input->default_output_config().ok());
}

// Building an input stream on an output device records what is played to it. The test plays a tone
// into the sink from another process and waits until the callback has seen it.
TEST(PulseAudioDevice, LoopbackDeliversWhatThePlayerPlays) {
  auto host = make_pulse_audio_host("pulse-itest");
  auto output = host->default_output_device();
  ASSERT_TRUE(output);
  // Guards peak and samples, which the callback writes while the test waits. All of these are
  // declared before the stream, so they are destroyed after it.
  std::mutex m;
  std::condition_variable cv;
  float peak = 0.0f;
  std::size_t samples = 0;
  auto stream =
      output->build_input_stream(48000, 2, F32DataCallback([&](std::span<const float> block) {
                                   std::lock_guard lock(m);
                                   // Counts single floats, not frames: one second of stereo at
                                   // 48000 Hz adds 96000.
                                   samples += block.size();
                                   for (float s : block) peak = std::max(peak, std::abs(s));
                                   cv.notify_all();
                                 }),
                                 [](std::string_view) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  // The stream has to run before the player starts, or the beginning of the one-second tone could
  // be lost.
  ASSERT_TRUE(stream.value()->play().ok());
  // std::system returns only when the pipeline has ended, so it gets its own thread and the wait
  // below can run alongside it.
  std::thread player([] {
    std::system(
        "sox -n -t raw -r 48000 -e float -b 32 -c 2 - synth 1 sine 440 vol 0.5 2>/dev/null"
        " | pacat --playback --device=spk --raw --format=float32le --rate=48000"
        " --channels=2");
  });
  std::unique_lock lock(m);
  // A sine at volume 0.5 peaks near 0.5 while silence stays at 0, so 0.4 tells the two apart with
  // some margin.
  const bool heard = cv.wait_for(lock, 5s, [&] { return peak > 0.4f; });
  // Released before the join, since the callback needs this mutex for any block that arrives while
  // the player is finishing.
  lock.unlock();
  player.join();
  EXPECT_TRUE(heard) << "peak " << peak << " over " << samples << " samples";
}

// A switched default output is noticed by the server's own notice, without a query, and wakes
// whoever asked to hear of it; once that is withdrawn, a notice only counts.
TEST(PulseAudioDevice, OutputChangesAreNoticedAsTheyHappen) {
  auto host = make_pulse_audio_host("pulse-itest");
  ASSERT_TRUE(host->watch_output_changes());
  EXPECT_TRUE(host->watch_output_changes());  // already followed
  std::atomic<int> woken{0};
  host->wake_on_output_change([&] { ++woken; });
  // Read before the switch, so a notice that arrives at once still counts as a change.
  const auto before = host->output_changes();
  ASSERT_EQ(std::system("pactl set-default-sink micfeed"), 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The counter and the callback are two separate signals, so the loop goes on until both have
  // been seen or the time is up.
  while ((host->output_changes() == before || woken == 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(host->output_changes(), before);
  EXPECT_GT(woken, 0);
  host->wake_on_output_change({});
  const int woken_before_withdrawn = woken;
  const auto counted = host->output_changes();
  // This second change also makes "spk" the default output again, which the other tests rely on.
  ASSERT_EQ(std::system("pactl set-default-sink spk"), 0);
  // The deadline is 20 s after the first switch, so even if the first loop used its full 10 s,
  // another 10 s remain.
  while (host->output_changes() == counted && std::chrono::steady_clock::now() < until + 10s)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(host->output_changes(), counted);
  EXPECT_EQ(woken, woken_before_withdrawn);
}

TEST(PulseAudioDevice, MuteWatcherSeesPactl) {
  auto host = make_pulse_audio_host("pulse-itest");
  auto watcher = host->create_mute_watcher();
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> seen;
  // attach returns the present mute state directly, while the callback receives later changes.
  auto muted = watcher.value()->attach(std::string("vmic"), [&](bool mute) {
    std::lock_guard lock(m);
    seen.push_back(mute);
    cv.notify_all();
  });
  ASSERT_TRUE(muted.ok()) << muted.error();
  EXPECT_FALSE(muted.value());
  ASSERT_EQ(std::system("pactl set-source-mute vmic 1"), 0);
  {
    std::unique_lock lock(m);
    // Looks at the latest value rather than the number of calls, so repeated notices do no harm;
    // the empty check comes first because back() needs an element.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty() && seen.back(); }));
  }
  ASSERT_EQ(std::system("pactl set-source-mute vmic 0"), 0);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty() && !seen.back(); }));
  }
  watcher.value()->detach();
  // Counted after detach, so a notice delivered before it is not held against the detached
  // callback.
  const std::size_t before = [&] {
    std::lock_guard lock(m);
    return seen.size();
  }();
  // Mutes and unmutes, so the source ends as it began and the attach below must read false.
  ASSERT_EQ(std::system("pactl set-source-mute vmic 1 && pactl set-source-mute vmic 0"), 0);
  // A fresh attach after the changes shows the state; the detached callback saw none of them.
  EXPECT_FALSE(watcher.value()->attach(std::nullopt, [](bool) {}).value());
  std::lock_guard lock(m);
  // The second callback ignores its argument, so only the detached one could have made this list
  // longer.
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace desktop::platform::linux
