// The real program starting with segments an earlier run's final save could not deliver: once
// the page has signed in, they are saved with one request and their file leaves the data folder.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "context/deployment.h"
#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "services/transcript_repo/kept_transcripts.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using services::transcript_repo::KeptTranscript;
using services::transcript_repo::KeptTranscripts;

services::transcription::TranscriptSegment line(std::string text, double start) {
  services::transcription::TranscriptSegment s;
  s.channel_index = {0, 2};
  s.duration = 1.5;
  s.start = start;
  s.is_final = true;
  s.speech_final = true;
  s.channel.alternatives = {{std::move(text), 0.9}};
  return s;
}

TEST(KeptTranscript, WhatAnEarlierRunKeptIsSavedOnceAtTheNextStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fakes::FakeService service;
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s)) << "port " << e2e::local_port();
  service.sign_in("e2e-kept-session");
  auto state_dir = fs::temp_directory_path() / ("kestrum-e2e-kept-" + std::to_string(getpid()));
  fs::remove_all(state_dir);
  // Where the program keeps them: its data folder, beside its logs.
  KeptTranscripts earlier(state_dir / std::string(context::deployment::kAppIdentifier) /
                          "kept_transcripts");
  const std::vector<std::string> texts = {"First kept line.", "Second kept line.",
                                          "Third kept line."};
  KeptTranscript kept{"m-kept", true, {}, {}};
  for (std::size_t i = 0; i < texts.size(); ++i)
    kept.segments.push_back(line(texts[i], 1765900000.0 + 2.0 * static_cast<double>(i)));
  auto file = earlier.keep(kept);
  ASSERT_TRUE(file.ok()) << file.error();

  auto program = e2e::start_program(state_dir);
  ASSERT_TRUE(program.started());
  // The first try may come before the page has signed in; the next one follows within 10 s.
  auto post = service.wait_for_request("POST", "/api/meetings/m-kept/transcript", 90s);
  ASSERT_TRUE(post) << "no save of the kept segments";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(*file) && std::chrono::steady_clock::now() < deadline)
    service.wait_for_requests(service.requests().size() + 1, 100ms);
  EXPECT_FALSE(fs::exists(*file));
  program.stop();
  EXPECT_EQ(program.wait(60s), 0);

  std::vector<fakes::RecordedRequest> writes;
  for (auto& r : service.requests())
    if (r.path == "/api/meetings/m-kept/transcript") writes.push_back(std::move(r));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].answered, 201);
  EXPECT_EQ(writes[0].header("Authorization"), "Bearer e2e-kept-session");
  auto body = nlohmann::json::parse(writes[0].body);
  std::vector<std::string> sent;
  for (const auto& s : body["segments"])
    sent.push_back(s["channel"]["alternatives"][0]["transcript"]);
  EXPECT_EQ(sent, texts);
  EXPECT_EQ(body["total_segments"], 3);
  std::error_code ec;
  fs::remove_all(state_dir, ec);
}

}  // namespace
}  // namespace desktop
