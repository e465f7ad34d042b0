// The automation path in a real window: the round trip of an execute whose script returns at
// once (most of it is the wrapper's own 10 ms wait before it reports), and a burst of 50 executes
// at once with health requests answered meanwhile. Needs a display: run it under
// scripts/services.
#include <glib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "fakes/automation_window.h"
#include "fakes/http_probe.h"

namespace {

using desktop::fakes::HttpReply;
using Ms = std::chrono::duration<double, std::milli>;
using std::chrono::steady_clock;

// Served for every path. On load its script reports the path it was opened at, so the main window
// opened at "/bench" reports "/bench".
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
  window.__KESTRUM__.core.invoke('report', { page: location.pathname });
</script></body></html>)HTML";

// The round-trip target is three times this, 30 ms.
constexpr double kWrapperDelayMs = 10;
constexpr int kBurst = 50;

// Points at main's local window and stays null when no window came up. It is set before the first
// benchmark runs and not changed afterwards, so the request threads read it without a lock.
desktop::fakes::AutomationWindow* g_window = nullptr;

struct Timed {
  HttpReply reply;
  double ms = 0;
};

// One request on a thread of its own, timed as its client sees it. The main loop is woken when
// the reply is in, so waiting for it adds no poll interval.
template <class F>
std::future<Timed> off_main(F request) {
  // std::launch::async is needed: a deferred task would start only in get(), so the zero-length
  // wait_for polls would never see it ready. The main thread must stay free to turn the loop while
  // the request blocks here.
  return std::async(std::launch::async, [request = std::move(request)] {
    const auto start = steady_clock::now();
    Timed timed{request(), 0};
    // Taken before the wakeup, so the main loop's reaction to it is not part of the figure.
    timed.ms = Ms(steady_clock::now() - start).count();
    g_main_context_wakeup(nullptr);
    return timed;
  });
}

// Blocks until the reply is in, so both benchmarks call it through off_main while the main thread
// turns the loop.
HttpReply execute(const std::string& script) {
  return desktop::fakes::http_post_json(g_window->port, "/webdriver/execute",
                                        nlohmann::json{{"script", script}}.dump());
}

// Blocks its caller. The idle samples call it straight from the main thread while no loop is
// turning, the prober from its own thread during a burst.
Timed health() {
  const auto start = steady_clock::now();
  Timed timed{desktop::fakes::http_get(g_window->port, "/webdriver/health"), 0};
  timed.ms = Ms(steady_clock::now() - start).count();
  return timed;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the two
// middle values: for 100 trips those at index 49 and 50. No samples give 0, which a caller must
// tell apart from a fast result.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool window_ready(benchmark::State& state) {
  if (g_window) return true;
  state.SkipWithError("no window (needs a display: run under scripts/services)");
  return false;
}

void BM_ExecuteRoundTrip(benchmark::State& state) {
  if (!window_ready(state)) return;
  std::vector<double> trips;
  for (auto _ : state) {
    auto pending = off_main([] { return execute("return 1"); });
    desktop::fakes::run_loop_until(
        [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    Timed got = pending.get();
    // The whole body is compared: the script's number 1 comes back as the string "1". Any other
    // reply ends the benchmark before the counters are computed.
    if (got.reply.status != 200 || got.reply.body != R"({"result":"1"})") {
      state.SkipWithError(("unexpected reply: " + got.reply.body).c_str());
      return;
    }
    trips.push_back(got.ms);
    state.SetIterationTime(got.ms / 1000);
  }
  const double target = 3 * kWrapperDelayMs;
  const double med = median(trips);
  state.counters["median_ms"] = med;
  // trips cannot be empty here: every iteration either adds a trip or returns.
  state.counters["max_ms"] = *std::max_element(trips.begin(), trips.end());
  state.counters["target_ms"] = target;
  state.SetLabel(fmt::format("median {:.1f} ms, target under {:.0f} ms: {}", med, target,
                             med < target ? "met" : "MISSED"));
}
BENCHMARK(BM_ExecuteRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_ConcurrentExecutesAndHealthMeanwhile(benchmark::State& state) {
  if (!window_ready(state)) return;
  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(health().ms);
  const double idle_ms = median(idle);

  std::vector<double> meanwhile;
  // Both start at the best possible value and only go down, so the counters show the worst of the
  // ten rounds.
  std::size_t fewest_answered = kBurst, fewest_distinct = kBurst;
  for (auto _ : state) {
    std::vector<std::future<Timed>> replies;
    for (int i = 0; i < kBurst; ++i)
      replies.push_back(off_main([] { return execute("return _reqId"); }));
    std::atomic<bool> burst_over{false};
    // Only this thread touches `meanwhile` while it runs. The main thread reads the samples after
    // join(), so they need no lock.
    std::thread prober([&] {
      while (!burst_over.load()) {
        Timed got = health();
        // The second look at the flag drops a sample that was still under way when the burst
        // ended, since it was not measured wholly under load.
        if (got.reply.status == 200 && !burst_over.load()) meanwhile.push_back(got.ms);
      }
    });
    desktop::fakes::run_loop_until([&] {
      return std::all_of(replies.begin(), replies.end(), [](const std::future<Timed>& r) {
        return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    });
    // Must come before join(): the prober loops until it sees the flag.
    burst_over.store(true);
    prober.join();

    std::set<std::string> ids;
    std::size_t answered = 0;
    for (auto& r : replies) {
      Timed got = r.get();
      if (got.reply.status != 200) continue;
      ++answered;
      // Each script returns its own request id, so 50 distinct ids show that no two executes
      // shared one. A repeated id leaves the set smaller than `answered`.
      ids.insert(nlohmann::json::parse(got.reply.body)["result"].get<std::string>());
    }
    fewest_answered = std::min(fewest_answered, answered);
    fewest_distinct = std::min(fewest_distinct, ids.size());
  }
  const double during = median(meanwhile);
  state.counters["answered"] = double(fewest_answered);
  state.counters["distinct_ids"] = double(fewest_distinct);
  state.counters["health_idle_ms"] = idle_ms;
  state.counters["health_meanwhile_ms"] = during;
  state.counters["health_meanwhile_max_ms"] =
      meanwhile.empty() ? 0 : *std::max_element(meanwhile.begin(), meanwhile.end());
  state.counters["health_samples"] = double(meanwhile.size());
  const bool all = fewest_answered == kBurst && fewest_distinct == kBurst;
  // With no samples the median is 0 and would pass the comparison, hence the check for an empty
  // list. An idle median of 0.5 ms allows up to 1.0 ms during the bursts.
  const bool prompt = !meanwhile.empty() && during <= 2 * idle_ms;
  state.SetLabel(
      fmt::format("{}/{} answered, {} distinct ids: {}; health {:.2f} ms meanwhile, "
                  "{:.2f} ms idle, target within 2x: {}",
                  fewest_answered, kBurst, fewest_distinct, all ? "met" : "MISSED", during, idle_ms,
                  prompt ? "met" : "MISSED"));
}
BENCHMARK(BM_ConcurrentExecutesAndHealthMeanwhile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  desktop::fakes::AutomationWindow window;
  bool up = false;
  if (std::getenv("DISPLAY")) {
    window.pages.server.Get("/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    if (auto failed = window.start(); !failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
    } else {
      up = window.open_main("/bench");
    }
  }
  // Without a display or after a failed start the pointer stays null. Each benchmark then reports
  // an error through window_ready, and the program still exits with 0.
  if (up) g_window = &window;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  window.stop();
  return 0;
}
