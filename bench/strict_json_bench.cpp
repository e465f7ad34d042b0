// The strict reader on a 10 MB answer that is mostly members the record does not read (a
// profile carrying a large unknown member): time per read and the peak memory above the start,
// which stays proportional to what is read rather than to the input.
#include <fstream>
#include <string>
#include <benchmark/benchmark.h>

#include "services/api_client/records.h"

namespace {

std::size_t status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  return 0;
}

std::string profile_with_extra(std::size_t bytes) {
  std::string body =
      R"({"id":"u1","ref":"r","email":"a@b.c","name":"N","created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z","provider":"p","workspace":{"id":"w","name":"W",)"
      R"("plan_type":"team","role":"owner","history":[)";
  while (body.size() < bytes) body += R"({"at":1,"items":[1,2,3,4],"note":"x"},)";
  body += R"(0]},"extra":[)";
  while (body.size() < 2 * bytes) body += "[0,1,2,{\"k\":true}],";
  body += "0]}";
  return body;
}

void BM_ReadProfileOf10MB(benchmark::State& state) {
  const std::string body = profile_with_extra(5'000'000);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t start_kb = status_kb("VmRSS:");
  for (auto _ : state) {
    auto profile = desktop::services::api_client::read_user_profile(body);
    if (!profile) state.SkipWithError(profile.error().c_str());
    benchmark::DoNotOptimize(profile);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_MB_above_start"] =
      static_cast<double>(status_kb("VmHWM:") - start_kb) / 1024.0;
}
BENCHMARK(BM_ReadProfileOf10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
