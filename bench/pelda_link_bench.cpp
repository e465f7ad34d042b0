// The overlay link's hot paths: a state update encoded and written over the real socket until
// the reader on the other end has the whole line (p99 target 200 µs), and the parsing of the
// overlay's action lines (target 200,000 lines/s).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>

#include "platform/linux/linux_platform.h"
#include "services/pelda_ipc/protocol.h"

namespace {

using namespace desktop;
namespace pelda = services::pelda_ipc;

// A private runtime directory with a socket whose reader counts complete lines.
struct LineReader {
  std::filesystem::path dir;
  // Stays open for the whole run, because the destructor has to shut it down to release a reader
  // still blocked in accept.
  int server = -1;
  std::atomic<std::uint64_t> lines{0};
  std::thread thread;

  // The environment variable is set and the socket is listening before the constructor returns, so
  // a connector made afterwards finds both in place.
  LineReader() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelda-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
    // and not a literal.
    dir = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "kestrum-pelda").c_str());
    ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(server, 1);
    // Serves a single connection. The thread ends when recv reports end of stream or an error, so
    // a failed accept (fd -1) ends it too.
    thread = std::thread([this] {
      int fd = ::accept(server, nullptr, nullptr);
      char buffer[8192];
      for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // Newlines are counted instead of reads, because a stream socket may split a line or join
        // several: a line arriving in two reads adds 0 and then 1.
        auto found = std::count(buffer, buffer + n, '\n');
        lines.fetch_add(static_cast<std::uint64_t>(found), std::memory_order_release);
      }
      ::close(fd);
    });
  }
  // If nobody connected, the shutdown wakes the blocked accept. If somebody did, join returns only
  // after that side has closed, so the stream must be closed before the reader is destroyed.
  ~LineReader() {
    ::shutdown(server, SHUT_RDWR);
    thread.join();
    ::close(server);
    std::filesystem::remove_all(dir);
  }
};

pelda::PeldaStatePayload in_meeting() {
  pelda::PeldaStatePayload payload;
  payload.title = "Weekly planning";
  payload.subtitle = "10:00am";
  payload.expanded_kind = "inMeeting";
  payload.capture_mode = "capturing";
  payload.meeting_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  return payload;
}

void BM_StateUpdateOverSocket(benchmark::State& state) {
  LineReader reader;
  auto connector = platform::linux::make_unix_socket_pipe_connector();
  // The name matches the socket file that LineReader bound in its private directory.
  auto stream = connector->connect("kestrum-pelda");
  if (!stream) {
    state.SkipWithError(stream.error().c_str());
    return;
  }
  std::vector<double> micros;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The payload is built inside the timed span, so its string copies count towards the latency
    // along with the encoding.
    auto line = pelda::encode_state_update(pelda::PeldaState::ExpandedInMeeting, in_meeting());
    if (!(*stream)->write(*line)) {
      state.SkipWithError("write failed");
      break;
    }
    ++sent;
    // Spins instead of sleeping, so no wake-up delay of this thread enters the sample. It relies
    // on each write carrying one newline: after the third write it waits for lines to reach 3.
    while (reader.lines.load(std::memory_order_acquire) < sent) {
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  (*stream)->close();
  // A first write that fails leaves no samples, and the indexing below needs at least one.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // The index stays below the size: 1000 samples give 990, and a single sample gives 0.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_StateUpdateOverSocket)->UseRealTime();

void BM_ParseActionLines(benchmark::State& state) {
  const std::string line =
      R"({"type":"action","action":"open_meeting","meetingId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","calendarEventId":null})";
  for (auto _ : state) {
    auto message = pelda::parse_pelda_message(line);
    benchmark::DoNotOptimize(message);
  }
  // One item per iteration, so the reported items per second are lines per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseActionLines);

}  // namespace

BENCHMARK_MAIN();
