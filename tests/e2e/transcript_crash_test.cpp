// The real program killed with SIGKILL at moments of the sample meeting where the transcript is
// most at risk, then started again with the service answering: every line the speech server had
// finalised before the kill reaches the service once. A save whose answer the kill took (the
// service stored it, the program never heard so) may come again; those are counted and bounded
// by that save's batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context/deployment.h"
#include "fakes/meeting_script.h"
#include "e2e/meeting_session.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::kSavePath;

const std::string kApiSavePath = std::string(kSavePath).substr(std::string_view("/api").size());

const e2e::Meeting& script() {
  static const e2e::Meeting meeting = e2e::make_meeting();
  return meeting;
}
const std::vector<e2e::Spoken>& lines() {
  return script().lines;
}
double middle_of(std::size_t i) {
  return lines()[i].start + lines()[i].duration / 2;
}

fakes::Reply answer(int status, std::chrono::milliseconds delay) {
  fakes::Reply r;
  r.status = status;
  r.body = R"({"capture_primary":true})";
  r.delay = delay;
  return r;
}

class Crash;

struct Moment {
  const char* name;
  double (*cue)();  // seconds on the meeting's timeline
  // Stages the moment once the playback reached the cue (the service's scripts, waits); the
  // kill follows. Empty when it could be staged, else what went wrong.
  std::function<std::string(Crash&)> stage;
};

// One meeting through the real program, killed at a moment and started again.
class Crash : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
    if (!script().ok()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    const auto failed =
        session_.start(script(), std::string("kestrum-e2e-crash-") + GetParam().name + "-");
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    session_.keep_dir = HasFailure();
    if (HasFailure()) std::cerr << "the program's state is in " << session_.dir << "\n";
  }

 public:
  fakes::FakeService& service() { return session_.service; }

  std::vector<fakes::RecordedRequest> saves() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : session_.service.requests())
      if (e2e::is_transcript_save(r)) out.push_back(std::move(r));
    return out;
  }
  // Waits until a save request satisfies `want` (given every save so far); it, or nothing.
  std::optional<fakes::RecordedRequest> wait_for_save(
      const std::function<bool(const std::vector<fakes::RecordedRequest>&)>& want,
      std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto all = saves();
      if (want(all)) return all.back();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      session_.service.wait_for_requests(session_.service.requests().size() + 1, 200ms);
    }
  }
  // Waits until the playback reached `position` on the timeline.
  bool wait_played(double position) {
    std::unique_lock lock(mu_);
    return moved_.wait_for(lock, 120s, [&] { return over_ || position_ >= position; }) &&
           position_ >= position;
  }
  // The session's page stops the capture now.
  void stop_from_page() { session_.go = true; }
  // The save whose success the kill may have kept from the program.
  void answer_may_be_lost(const fakes::RecordedRequest& save) { lost_ = save; }

 protected:
  fs::path kept_dir() const {
    return session_.dir / std::string(context::deployment::kAppIdentifier) / "kept_transcripts";
  }
  // Every kept file's text, and whether any is left that is not moved aside.
  std::string kept_text(bool* any_left = nullptr) const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kept_dir(), ec)) {
      if (entry.path().extension() != ".kept") continue;
      if (any_left) *any_left = true;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  std::vector<bool> finalised() const {
    std::vector<bool> out;
    const auto connections = session_.speech->connections();
    for (const auto& line : lines()) {
      bool found = false;
      for (const auto& c : connections)
        for (const auto& r : c.recognised)
          found = found || (r.transcript == line.text && r.channel == e2e::channel_of(line));
      out.push_back(found);
    }
    return out;
  }
  // How often each text is in the transcript the service stored.
  std::map<std::string, int> stored_counts() const {
    std::map<std::string, int> counts;
    for (const auto& s : e2e::stored_segments(session_.service))
      counts[s["channel"]["alternatives"][0]["transcript"].get<std::string>()]++;
    return counts;
  }
  // Waits until every line of `wanted` is in a kept file or stored by the service: on disk or
  // safe before the kill.
  bool wait_kept(const std::vector<bool>& wanted, std::string* missing) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto text = kept_text();
      const auto stored = stored_counts();
      missing->clear();
      for (std::size_t i = 0; i < lines().size(); ++i)
        if (wanted[i] && text.find(lines()[i].text) == std::string::npos &&
            !stored.contains(lines()[i].text))
          *missing += lines()[i].text + "\n";
      if (missing->empty()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      session_.service.wait_for_requests(session_.service.requests().size() + 1, 100ms);
    }
  }

  void run() {
    std::thread player([&] {
      const bool played = e2e::play_meeting(script(), [&](double seconds) {
        std::lock_guard lock(mu_);
        position_ = seconds;
        moved_.notify_all();
        return playing_;
      });
      std::lock_guard lock(mu_);
      played_ok_ = played;
      over_ = true;
      moved_.notify_all();
    });
    auto stop_playing = [&] {
      {
        std::lock_guard lock(mu_);
        playing_ = false;
      }
      player.join();
    };
    if (!wait_played(GetParam().cue())) {
      stop_playing();
      FAIL() << "the meeting ended before " << GetParam().cue() << " s";
    }
    const auto staged = GetParam().stage(*this);
    // The lines finalised by now must survive; those the speech server finishes later may.
    const auto required = finalised();
    stop_playing();
    EXPECT_TRUE(played_ok_);
    ASSERT_TRUE(staged.empty()) << staged;
    std::string missing;
    ASSERT_TRUE(wait_kept(required, &missing)) << "neither kept nor saved:\n" << missing;
    kill(session_.program->pid(), SIGKILL);
    ASSERT_TRUE(session_.program->wait(30s).has_value());
    service().clear_scripts();
    const auto maybe_later = finalised();
    ASSERT_GE(std::count(required.begin(), required.end(), true), 3) << "killed too early";
    // The lost answer is given (the service stored the batch) before the program is back.
    if (lost_) {
      ASSERT_TRUE(wait_for_save(
          [&](const auto& all) {
            for (const auto& r : all)
              if (r.body == lost_->body && r.answered) return true;
            return false;
          },
          30s));
    }

    // Started again, signed in, without a capture: it sends what the kill left.
    service().set_page(e2e::script_page(
        "Signed in", "document.cookie = 'kestrumToken=e2e-user; path=/';\nreport('up', true);\n"));
    auto launch = e2e::program_launch(session_.dir);
    session_.program.emplace(std::move(launch.argv), std::move(launch.env));
    ASSERT_TRUE(session_.program->started());
    auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      bool left = false;
      kept_text(&left);
      const auto stored = stored_counts();
      bool all_there = !left;
      for (std::size_t i = 0; i < lines().size(); ++i)
        all_there = all_there && (!required[i] || stored.contains(lines()[i].text));
      if (all_there || std::chrono::steady_clock::now() >= deadline) break;
      service().wait_for_requests(service().requests().size() + 1, 200ms);
    }
    session_.program->stop();
    EXPECT_EQ(session_.program->wait(60s), 0);

    // Each finalised line once; a line of the save whose answer was lost at most twice.
    std::multiset<std::string> in_lost;
    if (lost_) {
      auto body = nlohmann::json::parse(lost_->body);
      for (const auto& s : body["segments"])
        in_lost.insert(s["channel"]["alternatives"][0]["transcript"].get<std::string>());
    }
    auto counts = stored_counts();
    int duplicates = 0;
    std::string saved;
    for (const auto& [text, n] : counts) saved += std::to_string(n) + "x " + text + "\n";
    SCOPED_TRACE("stored:\n" + saved);
    for (std::size_t i = 0; i < lines().size(); ++i) {
      const auto& text = lines()[i].text;
      const int n = counts.contains(text) ? counts[text] : 0;
      const int most = in_lost.contains(text) ? 2 : 1;
      if (required[i]) {
        EXPECT_GE(n, 1) << text;
      } else if (!maybe_later[i]) {
        EXPECT_EQ(n, 0) << text;
      }
      EXPECT_LE(n, most) << text;
      duplicates += std::max(0, n - 1);
      counts.erase(text);
    }
    EXPECT_TRUE(counts.empty()) << "stored text no line said";
    EXPECT_LE(duplicates, static_cast<int>(in_lost.size()));
    std::cerr << GetParam().name << ": " << duplicates << " segments sent twice, of "
              << in_lost.size() << " in the save whose answer was lost\n";
    RecordProperty("duplicates", duplicates);
    bool left = false;
    kept_text(&left);
    EXPECT_FALSE(left) << "a kept file is still waiting";
  }

  e2e::MeetingSession session_;
  std::mutex mu_;
  std::condition_variable moved_;
  double position_ = 0.0;
  bool playing_ = true, over_ = false, played_ok_ = false;
  std::optional<fakes::RecordedRequest> lost_;
};

bool none_unanswered(const std::vector<fakes::RecordedRequest>& all) {
  for (const auto& r : all)
    if (!r.answered) return false;
  return true;
}

const Moment kMoments[] = {
    // The first batch saved, the next one not due yet: what came since is only on disk.
    {"BetweenBatches", [] { return middle_of(7); },
     [](Crash& c) -> std::string {
       auto saved = c.wait_for_save(
           [](const auto& all) { return !all.empty() && none_unanswered(all); }, 30s);
       return saved && saved->answered == 201 ? "" : "the first batch was not saved";
     }},
    // The first save reached the service, which never answers it.
    {"InsideASave", [] { return lines()[3].start; },
     [](Crash& c) -> std::string {
       c.service().script_once("POST", kApiSavePath, answer(201, 10min));
       return c.wait_for_save([](const auto& all) { return !all.empty(); }, 30s) ? ""
                                                                                 : "no save came";
     }},
    // Every save answered 500 for 20 s of the meeting.
    {"DuringTwentySecondsOfApi500", [] { return 2.0; },
     [](Crash& c) -> std::string {
       c.service().script("POST", kApiSavePath, answer(500, 0ms));
       c.service().script("PATCH", kApiSavePath, answer(500, 0ms));
       if (!c.wait_played(22.0)) return "the meeting ended within the 20 s";
       auto failed = c.saves();
       return !failed.empty() && failed.back().answered == 500 ? "" : "no save failed";
     }},
    // The second batch is stored by the service, whose answer comes after the kill.
    {"DuringASaveAnsweredLate", [] { return lines()[8].start; },
     [](Crash& c) -> std::string {
       c.service().script_once("PATCH", kApiSavePath, answer(200, 5s));
       auto late = c.wait_for_save(
           [](const auto& all) { return !all.empty() && all.back().method == "PATCH"; }, 60s);
       if (!late) return "no second save came";
       c.answer_may_be_lost(*late);
       return "";
     }},
    // The page stops the capture and its final save is never answered.
    {"DuringAStop", [] { return middle_of(7); },
     [](Crash& c) -> std::string {
       c.service().script("POST", kApiSavePath, answer(201, 10min));
       c.service().script("PATCH", kApiSavePath, answer(200, 10min));
       const auto before = c.saves().size();
       c.stop_from_page();
       return c.wait_for_save([&](const auto& all) { return all.size() > before; }, 30s)
                  ? ""
                  : "the stop made no save";
     }},
};

TEST_P(Crash, EveryFinalisedLineReachesTheServiceOnceAfterARestart) {
  run();
}

INSTANTIATE_TEST_SUITE_P(Moments, Crash, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace desktop
