// What one INFO call costs the caller with the cloud target beside the file target, from 1 and 8
// threads: the file target alone, the cloud queue draining to a loopback server that answers at
// once, the queue full (every entry dropped), and the uploader stalled on a loopback server that
// never answers. "max_call_us" is the longest single call of a run: no call waits for the network.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "services/api_client/http_api_client.h"
#include "services/cloud_logging/api_batch_logger.h"
#include "services/cloud_logging/bootstrap.h"

namespace {

using namespace desktop;
namespace cloud = services::cloud_logging;

class FixedToken final : public services::api_client::TokenProvider {
 public:
  boost::asio::awaitable<Result<std::string>> get_token() override { co_return "Bearer bench"; }
};

// A loopback HTTP/1.1 server for the uploads: answers each request with 200 at once, or reads
// them and never answers.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool answer) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int fd : connections_) ::close(fd);
  }

  std::string api_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::uint64_t entries_received() const { return entries_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
      readers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char chunk[65536];
    for (;;) {
      auto head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = pending.find("Content-Length: ");
        if (at == std::string::npos) at = pending.find("content-length: ");
        std::size_t body = at < head_end ? std::stoul(pending.substr(at + 16)) : 0;
        if (pending.size() >= head_end + 4 + body) {
          count_entries(std::string_view(pending).substr(head_end + 4, body));
          pending.erase(0, head_end + 4 + body);
          if (answer_) {
            static constexpr std::string_view reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
          }
          continue;
        }
      }
      auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void count_entries(std::string_view body) {
    std::uint64_t n = 0;
    for (auto at = body.find(R"({"level":)"); at != std::string_view::npos;
         at = body.find(R"({"level":)", at + 1))
      ++n;
    entries_ += n;
  }

  bool answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> entries_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
};

enum class Cloud { none, draining, full, stalled };

// The logging set-up of one run, shared by its threads: made by the first, ended by it.
struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<cloud::ApiBatchLogger> logger;

  explicit Setup(Cloud cloud) {
    char tmpl[] = "/tmp/cloud_log_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    if (cloud == Cloud::none) {
      (void)log::configure_logging({dir, nullptr});
      return;
    }
    runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{"bench", 2});
    logger = std::make_shared<cloud::ApiBatchLogger>();
    (void)log::configure_logging({dir, cloud::cloud_log_target(logger)});
    if (cloud == Cloud::full) {
      // Never started: the queue fills once and every later entry is dropped.
      for (std::size_t i = 0; i < cloud::LOG_CHANNEL_CAPACITY; ++i)
        log::info("desktop_lib::bench", "filler {}", i);
      return;
    }
    server = std::make_unique<LoopbackServer>(cloud == Cloud::draining);
    auto client = services::api_client::HttpApiClient::create(
        server->api_base(), std::make_shared<FixedToken>(), "0.105.0", "local");
    auto slot = std::make_shared<cloud::ApiClientSlot>();
    slot->client = std::make_shared<services::api_client::HttpApiClient>(std::move(*client));
    logger->start(slot, {"0.105.0", "linux", "bench", "00000000", "2026-01-01 00:00:00 UTC"},
                  runtime->executor(), std::make_shared<runtime::SystemClock>());
  }
  ~Setup() {
    log::clear_sinks();
    // The uploader may be inside a transfer whose completion the HTTP engine still holds:
    // its runtime, client and server are left running to the end of the process.
    (void)runtime.release();
    (void)server.release();
    (void)new std::shared_ptr<cloud::ApiBatchLogger>(std::move(logger));
    std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<Setup> setup;
std::atomic<std::int64_t> longest_ns{0};

void BM_InfoCall(benchmark::State& state, Cloud cloud) {
  if (state.thread_index() == 0) {
    setup = std::make_unique<Setup>(cloud);
    longest_ns = 0;
  }
  std::uint64_t n = 0;
  std::int64_t longest = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    log::info("desktop_lib::audio::manager::worker", "⚠️ prolonged silence {}", ++n);
    auto took = (std::chrono::steady_clock::now() - begin).count();
    if (took > longest) {
      // Rare, so the shared maximum costs the loop nothing; it is in before the loop's end.
      longest = took;
      for (auto seen = longest_ns.load();
           took > seen && !longest_ns.compare_exchange_weak(seen, took);) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The loop's end is a barrier for every thread, so their longest calls are in.
    state.counters["max_call_us"] = static_cast<double>(longest_ns.load()) / 1000.0;
    if (setup->server)
      state.counters["uploaded"] = static_cast<double>(setup->server->entries_received());
    log::flush();
    setup.reset();
  }
}

BENCHMARK_CAPTURE(BM_InfoCall, file_only, Cloud::none)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_InfoCall, cloud_draining, Cloud::draining)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_InfoCall, cloud_full, Cloud::full)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_InfoCall, cloud_stalled, Cloud::stalled)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
