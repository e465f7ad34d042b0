// The real program in a long meeting: the test meeting played again and again at real time for
// KESTRUM_MEETING_BENCH_MINUTES (30 by default) while the program captures as transcriber,
// streams to the fake speech server and saves to the fake service. Counters: the core process's
// CPU as a share of one core (%) in the first minute and after it, and its resident memory (MB)
// at 1, 10 and 30 minutes and at the end. Goals: under 5 % of one core; resident memory flat
// within 5 MB after the first minute. Beside it, over the same time, two bare recorders of the
// same two streams (the microphone and the default output's loopback, same format, 10 ms blocks)
// and the core process's CPU as a multiple of theirs: reading the audio server costs what it
// costs, the rest is ours. The floor is the recorders plus the echo canceller's own cost, measured
// in the same run on this process's thread over the meeting's length of audio (stereo noise with
// an echo); `cpu_vs_floor` is the core process's CPU over it (goal: at most 1.5). Runs under
// scripts/services, like the end-to-end
// tests. At the end a table of the core process's threads over the run, grouped by name (the
// number after the last '-' dropped): CPU as a share of one core and context switches a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/manager/echo_canceller.h"
#include "fakes/meeting_script.h"
#include "e2e/meeting_session.h"

namespace {

using namespace desktop;

struct Usage {
  double cpu_seconds = 0.0;  // user and system
  double rss_mb = 0.0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's name, which may hold spaces: state is field 3, utime 14.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() > 12)
    u.cpu_seconds = double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.starts_with("VmRSS:")) u.rss_mb = std::stod(l.substr(6)) / 1024.0;
  return u;
}

struct ThreadUse {
  int threads = 0;
  double cpu_seconds = 0.0;
  double switches = 0.0;  // voluntary and involuntary
};

// The process's threads now, by name; those that ended are missing.
std::map<std::string, ThreadUse> threads_of(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    if (const auto dash = name.rfind('-');
        dash != std::string::npos && dash + 1 < name.size() &&
        name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
      name.resize(dash);
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() <= 12) continue;
    ThreadUse& use = out[name];
    ++use.threads;
    use.cpu_seconds +=
        double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status(task.path() / "status");
    for (std::string l; std::getline(status, l);) {
      if (l.find("ctxt_switches:") != std::string::npos)
        use.switches += std::stod(l.substr(l.find(':') + 1));
    }
  }
  return out;
}

void print_thread_table(const std::map<std::string, ThreadUse>& before,
                        const std::map<std::string, ThreadUse>& after, double wall) {
  std::printf("%-16s %7s %8s %11s\n", "thread", "count", "cpu %", "switches/s");
  for (const auto& [name, use] : after) {
    ThreadUse was;
    if (auto it = before.find(name); it != before.end()) was = it->second;
    std::printf("%-16s %7d %8.2f %11.1f\n", name.c_str(), use.threads,
                100.0 * (use.cpu_seconds - was.cpu_seconds) / wall,
                (use.switches - was.switches) / wall);
  }
}

// The echo canceller's CPU, as a share of one core, for audio at real time: 1024-sample chunks
// of noise and its echo through a fresh canceller for `seconds` of audio, timed on this thread.
double canceller_share(double seconds) {
  constexpr std::size_t kChunk = 1024;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> far(kChunk * 64), near(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    far[i] = noise(rng);
    near[i] = 0.01f * noise(rng) + (i >= 480 ? 0.5f * far[i - 480] : 0.0f);
  }
  auto canceller = audio::manager::make_echo_canceller(16000);
  std::vector<float> out(kChunk);
  const auto chunks = std::size_t(seconds * 16000.0 / double(kChunk)) + 1;
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const double began = thread_cpu();
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t at = (c % 64) * kChunk;
    canceller->process_into(std::span(near).subspan(at, kChunk), std::span(far).subspan(at, kChunk),
                            out);
    benchmark::DoNotOptimize(out.data());
  }
  return (thread_cpu() - began) / (double(chunks * kChunk) / 16000.0);
}

void BM_MeetingAtRealTime(benchmark::State& state) {
  if (!std::getenv("DISPLAY"))
    return state.SkipWithError("no display (run under scripts/services)");
  const auto meeting = e2e::make_meeting();
  if (!meeting.ok()) return state.SkipWithError("espeak-ng or sox is not installed");
  const char* minutes_env = std::getenv("KESTRUM_MEETING_BENCH_MINUTES");
  const double minutes = minutes_env ? std::atof(minutes_env) : 30.0;

  for (auto _ : state) {
    e2e::MeetingSession session;
    if (auto failed = session.start(meeting, "kestrum-meeting-bench-"); !failed.empty())
      return state.SkipWithError(failed.c_str());
    const pid_t pid = session.program->pid();
    // The recorders read what the program reads: the default input at its format, and the
    // default output's monitor at the output's, in blocks of 10 ms, into nothing.
    auto recorder = [&](const char* device, const char* channels) {
      return std::make_unique<e2e::Process>(
          std::vector<std::string>{"pacat", "--record", "--raw", "--format=float32le",
                                   "--rate=48000", std::string("--channels=") + channels,
                                   "--latency-msec=10", std::string("--device=") + device,
                                   "/dev/null"},
          e2e::environment_with({}), session.dir / (std::string(device) + ".out"));
    };
    auto mic_recorder = recorder("vmic", "1");
    auto loopback_recorder = recorder("spk.monitor", "2");
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const Usage at_start = usage_of(pid);
    const auto threads_at_start = threads_of(pid);
    const double recorders_at_start =
        usage_of(mic_recorder->pid()).cpu_seconds + usage_of(loopback_recorder->pid()).cpu_seconds;
    std::vector<double> marks;  // minutes at which memory is read
    for (double m : {1.0, 10.0, 30.0})
      if (m <= minutes) marks.push_back(m);
    std::vector<Usage> at_marks;
    std::size_t loops = 0;
    auto elapsed_minutes = [&] {
      return std::chrono::duration<double>(Clock::now() - began).count() / 60.0;
    };
    bool played = true;
    while (played && elapsed_minutes() < minutes) {
      played = e2e::play_meeting(meeting, [&](double) {
        if (at_marks.size() < marks.size() && elapsed_minutes() >= marks[at_marks.size()])
          at_marks.push_back(usage_of(pid));
        return elapsed_minutes() < minutes;
      });
      ++loops;
    }
    const Usage at_end = usage_of(pid);
    const auto threads_at_end = threads_of(pid);
    const double recorders_at_end =
        usage_of(mic_recorder->pid()).cpu_seconds + usage_of(loopback_recorder->pid()).cpu_seconds;
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    mic_recorder.reset();
    loopback_recorder.reset();
    std::size_t finals = 0;
    for (const auto& c : session.speech->connections()) finals += c.recognised.size();
    const auto stopped = session.stop_from_page();
    if (!played) return state.SkipWithError("the playback failed");
    if (!stopped.empty()) return state.SkipWithError(stopped.c_str());

    print_thread_table(threads_at_start, threads_at_end, wall);
    const double canceller = canceller_share(wall);
    std::printf(
        "core %.2f %% of one core, the two recorders %.2f %%: %.2fx\n",
        100.0 * (at_end.cpu_seconds - at_start.cpu_seconds) / wall,
        100.0 * (recorders_at_end - recorders_at_start) / wall,
        recorders_at_end - recorders_at_start > 0.0
            ? (at_end.cpu_seconds - at_start.cpu_seconds) / (recorders_at_end - recorders_at_start)
            : 0.0);
    state.SetIterationTime(wall);
    state.counters["loops"] = double(loops);
    state.counters["finals_per_line"] = double(finals) / double(loops * meeting.lines.size());
    if (!at_marks.empty()) {
      const double first_minute = 60.0 * marks[0];
      state.counters["cpu_pct_first_min"] =
          100.0 * (at_marks[0].cpu_seconds - at_start.cpu_seconds) / first_minute;
      state.counters["cpu_pct_after"] = 100.0 * (at_end.cpu_seconds - at_marks[0].cpu_seconds) /
                                        std::max(1.0, wall - first_minute);
    }
    for (std::size_t i = 0; i < at_marks.size(); ++i)
      state.counters["rss_mb_" + std::to_string(int(marks[i])) + "min"] = at_marks[i].rss_mb;
    state.counters["rss_mb_end"] = at_end.rss_mb;
    const double core = at_end.cpu_seconds - at_start.cpu_seconds;
    const double recorders = recorders_at_end - recorders_at_start;
    state.counters["cpu_pct_core"] = 100.0 * core / wall;
    state.counters["cpu_pct_recorders"] = 100.0 * recorders / wall;
    state.counters["cpu_vs_recorders"] = recorders > 0.0 ? core / recorders : 0.0;
    state.counters["cpu_pct_canceller"] = 100.0 * canceller;
    const double floor = recorders / wall + canceller;
    state.counters["cpu_vs_floor"] = floor > 0.0 ? core / wall / floor : 0.0;
  }
}
BENCHMARK(BM_MeetingAtRealTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
