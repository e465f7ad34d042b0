// The overlay commands over the real socket: the stand-in receives their lines byte for byte.
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/capture_controller.h"
#include "fakes/companion.h"
#include "fakes/test_paths.h"
#include "fakes/log_capture.h"
#include "fakes/pelda_fakes.h"
#include "notifications/window_manager.h"
#include "platform/linux/linux_platform.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "services/pelda_ipc/commands.h"
#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/pelda_link.h"

namespace desktop::services::pelda_ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(OverlayCommands, ReachTheCompanionByteForByte) {
  fakes::PrivateRuntimeDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto standin = fakes::CompanionStandIn::start(fakes::binary_dir() + "/companion", dir.path());
  ASSERT_TRUE(standin);
  auto rt =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "pelda", .threads = 2});
  auto capture = std::make_shared<records::CaptureState>();
  auto process =
      std::make_shared<fakes::FakePeldaProcess>(static_cast<std::uint32_t>(standin->pid()));
  auto core = std::make_shared<PeldaIpcCore>(
      std::make_shared<PeldaTransport>(platform::linux::make_unix_socket_pipe_connector()),
      std::make_shared<fakes::FakePeldaShell>(), process, capture,
      PeldaCoreOptions{std::make_shared<runtime::SystemClock>(), rt, 4242});
  auto holder = std::make_shared<PeldaCoreHolder>();
  auto put = [&]() -> boost::asio::awaitable<void> {
    auto locking = holder->lock();
    auto held = co_await std::move(locking);
    *held = core;
  };
  ASSERT_TRUE(rt->block_on(put(), 10s).ok());
  auto running = rt->spawn(core->run());
  ASSERT_TRUE(standin->wait_for_lines(2));

  // The keys of this json are kept sorted, so the dump puts attendees before title. The expected
  // line has title first and no x: the wire order is the sender's own, and unknown fields are
  // dropped.
  json payload = {{"title", "Ünïcode \"quoted\"\n"}, {"attendees", json::array()}, {"x", 1}};
  auto written = runtime::strict_json::parse(payload.dump());
  ASSERT_TRUE(written.ok());
  auto sent = rt->block_on(pelda_send_state(holder, capture, "panelCaptureIntro", *written), 10s);
  // The outer result says that the task finished in time, the inner one whether the command
  // succeeded.
  ASSERT_TRUE(sent.ok() && sent->ok());
  ASSERT_TRUE(standin->wait_for_lines(3));
  EXPECT_EQ(standin->journal()[2],
            R"({"type":"state_update","state":"panelCaptureIntro","title":"Ünïcode \"quoted\"\n",)"
            R"("attendees":[]})");

  auto sink = std::make_shared<IpcPeldaSink>(holder);
  // The second attendee is a bare string, not an object. It keeps its place in the list and goes
  // out as {}.
  json notification = {{"type", "back_to_back_meeting"},
                       {"id", "back_to_back_meeting_m1"},
                       {"title", "Next up"},
                       {"attendees", {{{"name", "Ann"}}, "x"}}};
  {
    auto fields = capture->lock();
    fields->is_running = true;
    fields->meeting_id = "m1";
    fields->mode = "notes";
  }
  auto shown =
      rt->block_on(notifications::show_notification_window(capture, sink, notification, 10), 10s);
  ASSERT_TRUE(shown.ok());
  ASSERT_TRUE(standin->wait_for_lines(4));
  EXPECT_EQ(standin->journal()[3],
            R"({"type":"state_update","state":"panelScheduledBackToBack","title":"Next up",)"
            R"("attendees":[{"name":"Ann"},{}],"splitButtons":{"topIcon":"stop.fill",)"
            R"("topTooltipText":"End Meeting","bottomIcon":"arrow.up.right",)"
            R"("bottomTooltipText":"Jump to Next"},"meetingId":"m1"})");

  auto stopping = rt->block_on(core->shutdown(), 10s);
  EXPECT_TRUE(stopping.ok());
  EXPECT_TRUE(running.wait_for(10s).ok());
  EXPECT_EQ(standin->wait_exit(), 0);
  rt->shutdown(1000ms);
}

}  // namespace
}  // namespace desktop::services::pelda_ipc
