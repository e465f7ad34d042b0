// A 64 MiB signed package: one BLAKE2b-512 pass over it as the yardstick, its signature check,
// and the whole download from loopback with the check and the install step, with the peak
// memory above the start in multiples of the package size.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "app_updates/minisign.h"
#include "app_updates/updater.h"
#include "platform/fake/fake_installer_launcher.h"
#include "platform/fake/fake_update_target.h"

namespace {

namespace fs = std::filesystem;
using namespace desktop;

// 67,108,864 bytes, a multiple of 8, so the 8-byte fill in Package reaches the last byte.
constexpr std::size_t kPackageBytes = 64u << 20;

// The key includes its colon. For "VmRSS:   2048 kB", stoul skips the blanks after the key and
// stops at the unit, giving 2048. A key that is not found gives 0.
std::size_t status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  return 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL that sodium_bin2base64 writes: 3 input bytes need
  // 5 characters here.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, leaving 4 characters in the example, so it does not become part of the key or
  // signature text.
  out.resize(out.size() - 1);
  return out;
}

// The package ("MZ" and random bytes), its key and its signature, made once with minisign.
struct Package {
  std::string bytes;
  // Base64 of the whole minisign public key file, its comment line included. The signature below
  // wraps its own file the same way.
  std::string pubkey;
  std::string signature;
  // Empty on success. The benchmarks that need the signature test it first and skip with its text.
  std::string error;

  Package() {
    // Both measurements use the implementation the library picks for this machine.
    if (sodium_init() < 0) error = "sodium_init failed";
    // The process id keeps two benchmark processes running at once out of each other's directory.
    auto dir = fs::temp_directory_path() / ("update-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    bytes.resize(kPackageBytes);
    // A fixed seed gives the same package bytes in each run, while the key pair is new for each
    // process.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // Set before the file is written, because the signature has to cover exactly the bytes kept in
    // memory.
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before minisign reads it.
    std::ofstream(dir / "p.exe", std::ios::binary) << bytes;
    // -W makes a key without a password, so neither command stops to prompt. The && chain makes a
    // failure in any step show up in the exit status.
    std::string run = "cd '" + dir.string() +
                      "' && minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1 && minisign -S -W -s "
                      "k.sec -m p.exe -x p.minisig >/dev/null 2>&1";
    if (std::system(run.c_str()) != 0) error = "minisign failed";
    pubkey = base64(read_file(dir / "k.pub"));
    signature = base64(read_file(dir / "p.minisig"));
    // Only after both files have been read back. From here on the package lives in memory alone.
    fs::remove_all(dir);
  }
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

// Built on the first call and shared by the benchmarks. Each of them calls it before its timing
// loop, so generating and signing are not measured.
const Package& package() {
  static const Package p;
  return p;
}

void BM_Blake2bPass(benchmark::State& state) {
  const auto& p = package();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  for (auto _ : state) {
    // The null key of length 0 selects the unkeyed hash, and the digest has the maximum size, 64
    // bytes.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size(),
                       nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_Blake2bPass)->Unit(benchmark::kMillisecond);

// Processes the same bytes as the plain hash pass, so the difference in throughput is what
// verification adds.
void BM_VerifySignature(benchmark::State& state) {
  const auto& p = package();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    auto verified = app_updates::verify_minisign(p.span(), p.pubkey, p.signature);
    if (!verified) state.SkipWithError(verified.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond);

void BM_DownloadVerifyInstall(benchmark::State& state) {
  const auto& p = package();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  httplib::Server server;
  // Streamed from the package itself: the server side adds no copy of its own to the peak.
  server.Get("/p.exe", [&p](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(p.bytes.size(), "application/octet-stream",
                             [&p](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The library calls the provider again with the advanced offset
                               // until everything is sent. At no more than 65,536 bytes a call,
                               // the package takes at least 1024 calls.
                               sink.write(p.bytes.data() + offset,
                                          std::min<std::size_t>(length, 1 << 16));
                               return true;
                             });
  });
  // Binding before the thread starts makes the port known here for the download URL and lets the
  // system pick a free one.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  app_updates::InstallHooks hooks;
  hooks.product_name = "Bench";
  hooks.launcher = std::make_shared<platform::fake::FakeInstallerLauncher>();
  // Does nothing, so a request to end the process leaves the benchmark running to report its
  // counters.
  hooks.end_process = [](int) {};
  app_updates::UpdaterConfig config;
  // The update is filled in by hand below and no check for updates is made, so nothing has to
  // listen at this address.
  config.endpoints = {"http://127.0.0.1:1/unused"};
  config.current_version = "0.105.0";
  config.user_agent = "kestrum-updater/0.105.0";
  auto updater = app_updates::make_http_updater(
      config, std::make_shared<platform::fake::FakeUpdateTarget>(), nullptr, hooks);
  app_updates::Update update;
  update.version = "0.106.0";
  update.download_url = "http://127.0.0.1:" + std::to_string(port) + "/p.exe";
  update.pubkey = p.pubkey;
  update.signature = p.signature;

  boost::asio::io_context io;
  // Writing 5 resets the kernel's peak resident size to the current one. Without it, VmHWM could
  // still show a peak from building the package or from an earlier benchmark.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read once the package is already in memory, so its own 64 MiB belong to the start and not to
  // the growth.
  const std::size_t start_kb = status_kb("VmRSS:");
  for (auto _ : state) {
    // Stays empty if the coroutine ends by an exception, since the detached token discards it. The
    // check after the run reports that as "no outcome".
    std::optional<app_updates::InstallResult> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto run = updater->download_and_install(update, {}, std::chrono::seconds(0));
          result = co_await std::move(run);
        },
        boost::asio::detached);
    // A finished run leaves the context stopped, and another run would return at once without
    // this. The run blocks until the coroutine is done, which keeps its captured references valid.
    io.restart();
    io.run();
    if (!result || !result->ok())
      state.SkipWithError(result ? result->error().message().c_str() : "no outcome");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
  // Kilobytes to bytes, then divided by the package size: a growth of 131,072 kB gives 2.0.
  state.counters["peak_growth_x_package"] = static_cast<double>(status_kb("VmHWM:") - start_kb) *
                                            1024.0 / static_cast<double>(kPackageBytes);
  // Stopping makes listen_after_bind return, and the thread has to be joined before its
  // std::thread object is destroyed.
  server.stop();
  serving.join();
}
// One download per run: the peak is that of a single package, not of the allocator's leftovers
// from the runs before.
BENCHMARK(BM_DownloadVerifyInstall)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
