// The real program starting with segments an earlier run's final save could not deliver: once
// the page has signed in, they are saved with one request and their file leaves the data folder;
// a file of 100 MB goes batch by batch without the program's memory growing with it.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

records::TranscriptSegment line(std::string text, double start) {
  records::TranscriptSegment s;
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

// The program's peak resident memory so far, in bytes; 0 when it cannot be read.
std::size_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

struct Sent {
  std::size_t peak = 0;  // the program's peak resident memory once the file was sent
  std::size_t segments = 0, most_in_one = 0;
  bool gone = false;  // the kept file left the folder
};

// Starts the program with `count` kept segments of `text_size` characters each and measures it
// once they were sent.
Sent start_with_kept(std::size_t count, std::size_t text_size, std::uintmax_t* file_size) {
  Sent out;
  fakes::FakeService service;
  if (!e2e::start_on_local_port(service, 120s)) {
    ADD_FAILURE() << "port " << e2e::local_port();
    return out;
  }
  service.sign_in("e2e-kept-session");
  auto state_dir =
      fs::temp_directory_path() / ("kestrum-e2e-kept-large-" + std::to_string(getpid()));
  fs::remove_all(state_dir);
  KeptTranscripts earlier(state_dir / std::string(context::deployment::kAppIdentifier) /
                          "kept_transcripts");
  KeptTranscript kept{"m-large", true, {}, {}};
  std::string text;
  for (std::size_t i = 0; text.size() < text_size; ++i) text += "word" + std::to_string(i) + " ";
  text.resize(text_size);
  for (std::size_t i = 0; i < count; ++i)
    kept.segments.push_back(line(text, 1765900000.0 + 2.0 * static_cast<double>(i)));
  auto file = earlier.keep(kept);
  if (!file.ok()) {
    ADD_FAILURE() << file.error();
    return out;
  }
  kept.segments.clear();
  *file_size = fs::file_size(*file);

  auto program = e2e::start_program(state_dir);
  EXPECT_TRUE(program.started());
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (fs::exists(*file) && std::chrono::steady_clock::now() < deadline)
    service.wait_for_requests(service.requests().size() + 1, 200ms);
  out.gone = !fs::exists(*file);
  out.peak = peak_resident(program.pid());
  program.stop();
  EXPECT_EQ(program.wait(60s), 0);
  for (const auto& r : service.requests()) {
    if (r.path != "/api/meetings/m-large/transcript" || !r.answered || *r.answered / 100 != 2)
      continue;
    auto body = nlohmann::json::parse(r.body);
    out.segments += body["segments"].size();
    out.most_in_one = std::max(out.most_in_one, body["segments"].size());
  }
  std::error_code ec;
  fs::remove_all(state_dir, ec);
  return out;
}

// A kept file of 100 MB goes in the repository's batches, read as it goes: the program's peak
// memory stays within 50 MB of a start that sends one batch, measured the same way.
TEST(KeptTranscript, AHundredMegabyteFileIsSentInBatchesWithinFiftyMegabytesOfAnOrdinaryStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  constexpr std::size_t kText = 50'000;
  std::uintmax_t small_size = 0, large_size = 0;
  const auto ordinary = start_with_kept(5, kText, &small_size);
  ASSERT_TRUE(ordinary.gone);
  EXPECT_EQ(ordinary.segments, 5u);
  const auto large = start_with_kept((100u << 20) / kText + 1, kText, &large_size);
  ASSERT_GE(large_size, 100u << 20);
  ASSERT_TRUE(large.gone) << "not sent within 180 s";
  EXPECT_EQ(large.segments, (100u << 20) / kText + 1);
  EXPECT_EQ(large.most_in_one, 5u);
  ASSERT_GT(ordinary.peak, 0u);
  std::cerr << "peak resident memory: " << (ordinary.peak >> 20) << " MB sending "
            << (small_size >> 10) << " KB, " << (large.peak >> 20) << " MB sending "
            << (large_size >> 20) << " MB\n";
  EXPECT_LE(large.peak, ordinary.peak + (50u << 20));
}

}  // namespace
}  // namespace desktop
