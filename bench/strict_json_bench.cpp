// The strict reader on a 10 MB answer that is mostly members the record does not read (a
// profile carrying a large unknown member): time per read and the peak memory above the start,
// which stays proportional to what is read rather than to the input. And a page call's
// arguments: read once from the request's text, against a tree built first and its payload
// written out and read again.
#include <fstream>
#include <string>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "services/api_client/records.h"
#include "services/pelda_ipc/commands.h"
#include "shell/invocation.h"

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

namespace sj = desktop::runtime::strict_json;

// What a page sends with pelda_send_state, with the members a page adds that nobody reads.
const std::string& pelda_request() {
  static const std::string request =
      R"({"id":41,"cmd":"pelda_send_state","args":{"state":"panelScheduledBackToBack",)"
      R"("payload":{"title":"Weekly sync","subtitle":"Starts in 2 minutes",)"
      R"("startTime":"2026-03-04T09:05:00Z","attendees":[{"name":"Ana","email":"a@x.test"},)"
      R"({"name":"Bo","email":"b@x.test","profileImageUrl":"https://x.test/b.png"}],)"
      R"("meetingId":"m-1","nextMeetingTitle":"Design review","nextStartTime":"10:00",)"
      R"("analytics":{"source":"calendar","ids":[1,2,3,4,5,6,7,8]}},"trace":"t-1"}})";
  return request;
}

void BM_PageCallArgumentsReadOnce(benchmark::State& state) {
  desktop::shell::InvokeBody body;
  body.request = std::make_shared<const std::string>(pelda_request());
  for (auto _ : state) {
    std::string name;
    std::optional<sj::Value> payload;
    auto keep = sj::record_keep({sj::required("state", name),
                                 {"payload", sj::Presence::Optional,
                                  [&payload](const sj::Value& v) { return sj::read(v, payload); },
                                  desktop::services::pelda_ipc::state_payload_keep()}});
    auto args = desktop::shell::read_arguments(body, keep);
    if (!args) state.SkipWithError(args.error().c_str());
    auto read = sj::read_struct(
        *args, {"the arguments", "", true, true},
        {sj::required("state", name),
         {"payload", sj::Presence::Optional,
          [&payload](const sj::Value& v) { return sj::read(v, payload); }, sj::Keep{}}});
    auto p = desktop::services::pelda_ipc::read_state_payload(payload);
    if (!read || !p) state.SkipWithError("unread");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PageCallArgumentsReadOnce)->Unit(benchmark::kMicrosecond);

// The way before: the request as a tree, then the payload written out and read strictly.
void BM_PageCallArgumentsThroughATree(benchmark::State& state) {
  for (auto _ : state) {
    auto request = nlohmann::json::parse(pelda_request(), nullptr, false);
    nlohmann::json args = std::move(request["args"]);
    auto name = args["state"].get<std::string>();
    auto written = sj::parse(args["payload"].dump());
    if (!written) state.SkipWithError(written.error().c_str());
    auto p = desktop::services::pelda_ipc::read_state_payload(std::move(*written));
    if (!p) state.SkipWithError("unread");
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PageCallArgumentsThroughATree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
