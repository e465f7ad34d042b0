#include "services/transcript_repo/kept_sender.h"
#include "services/transcript_repo/kept_transcripts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/log_capture.h"
#include "runtime/runtime.h"
#include "fakes/fake_api_client.h"
#include "services/transcript_repo/segments.h"

namespace desktop::services::transcript_repo {
namespace {

using namespace std::chrono_literals;
using api_client::ApiError;
using testing::FakeApiClient;
using Ops = std::vector<FakeApiClient::Op>;
constexpr auto kPost = FakeApiClient::Op::CreateTranscript;
constexpr auto kPatch = FakeApiClient::Op::PatchTranscript;
// The calls these tests look at: the transcript writes.
const Ops kWrites{kPost, kPatch};
using records::TranscriptSegment;
using testing::kMic;
using testing::kSystem;
using testing::segment;
using Segments = std::vector<TranscriptSegment>;
namespace fs = std::filesystem;

Segments lines(std::initializer_list<const char*> texts) {
  Segments out;
  for (const char* t : texts) out.push_back(segment(kMic, t));
  return out;
}

std::vector<std::string> texts(const Segments& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.channel.alternatives.at(0).transcript);
  return out;
}

class KeptTest : public ::testing::Test {
 protected:
  KeptTest() {
    fs::remove_all(dir_);
    clock_->settle_with(runtime_->context());
  }
  ~KeptTest() override {
    if (sender_) sender_->abort();
    settle();
    fs::remove_all(dir_);
  }
  void settle() {
    while (runtime_->poll() > 0) {
    }
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void start_sender() {
    sender_.emplace(runtime_->spawn(send_kept_transcripts(store_, api_, scope_, clock_)));
    settle();
  }

  fs::path dir_ = fs::temp_directory_path() / ("kept-test-" + std::to_string(::getpid()));
  std::shared_ptr<KeptTranscripts> store_ = std::make_shared<KeptTranscripts>(dir_);
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.name = "kept", .threads = 0});
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeApiClient> api_ = std::make_shared<FakeApiClient>(clock_);
  std::shared_ptr<api_client::TranscriptWriteScope> scope_ =
      std::make_shared<api_client::TranscriptWriteScope>();
  std::optional<runtime::JoinHandle<void>> sender_;
  fakes::LogCapture logs_{log::Level::Debug};
};

TEST_F(KeptTest, TheFileGivesBackEverySegmentAsItWas) {
  auto odd = segment(kSystem, "Größe \"quoted\"\n\ttabbed ✅");
  odd.request_id = "req-1";
  odd.is_duplicate = true;
  odd.duplicate_similarity_score = 0.8125;
  odd.start = 1765900000.123456789;
  auto interim = segment(kMic, "", false);
  interim.channel.alternatives.clear();
  const KeptTranscript kept{"m/1 ?",        true, lines({"before"}),
                            {odd, interim}, true, KeptOwner{"u1", "w1"}};
  auto decoded = decode_kept_transcript(encode_kept_transcript(kept));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, kept);

  // Files kept as one JSON object before are still read.
  const std::string old = R"({"meeting_id":"m","needs_post":false,"saved":[],"segments":[)" +
                          odd.serialize().dump() + R"(],"user_scope":true})";
  auto from_old = decode_kept_transcript(old);
  ASSERT_TRUE(from_old.ok()) << from_old.error();
  EXPECT_EQ(from_old->segments, Segments{odd});
  EXPECT_FALSE(from_old->owner);

  for (const char* broken : {"", "{", "[]", R"({"meeting_id":"m","needs_post":true,"saved":[]})",
                             R"({"meeting_id":1,"needs_post":true,"saved":[],"segments":[]})",
                             R"({"meeting_id":"m","needs_post":true,"saved":[],"segments":[{}]})"})
    EXPECT_FALSE(decode_kept_transcript(broken).ok()) << broken;
}

// A crash cuts the last write short: that record is left out, never the file. A damaged record
// before others is damage, not a crash.
TEST_F(KeptTest, ATornLastRecordIsDroppedADamagedOneFailsTheFile) {
  const auto text = encode_kept_transcript({"m", false, {}, lines({"a", "b", "c"})});
  const auto last_line = text.rfind('\n', text.size() - 2) + 1;
  for (std::size_t cut : {text.size() - 1, last_line + 20, last_line + 3}) {
    auto torn = decode_kept_transcript(text.substr(0, cut));
    ASSERT_TRUE(torn.ok()) << cut << ": " << torn.error();
    EXPECT_EQ(texts(torn->segments), (std::vector<std::string>{"a", "b"})) << cut;
  }
  auto damaged = text;
  damaged[last_line - 5] ^= 1;  // inside the record of "b"
  EXPECT_FALSE(decode_kept_transcript(damaged).ok());
}

// keep() makes a new file each time, named after its meeting but never outside the folder,
// written whole: no temporary file is left beside it, and no earlier file is replaced.
TEST_F(KeptTest, EachKeepIsANewFileOfItsMeetingInsideTheFolder) {
  for (const char* meeting : {"m1", "../escape", "a/b", "..", ""}) {
    auto path = store_->keep({meeting, true, {}, lines({"x"})});
    ASSERT_TRUE(path.ok()) << meeting << ": " << path.error();
    EXPECT_EQ(path->parent_path(), dir_) << meeting;
    EXPECT_EQ(store_->load(meeting)->meeting_id, meeting);
  }
  std::ofstream(dir_ / "m1.1-2-3.kept") << "{";  // an unreadable earlier file
  ASSERT_TRUE(store_->keep({"m1", false, {}, lines({"y"})}).ok());
  EXPECT_EQ(store_->files_of("m1").size(), 3u);
  EXPECT_EQ(texts(store_->load("m1")->segments), (std::vector<std::string>{"x", "y"}));
  for (const auto& name : files()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(store_->waiting().size(), 7u);
  store_->hold("m1");
  store_->hold("m1");
  store_->release("m1");
  EXPECT_EQ(store_->waiting().size(), 4u);  // still held once
  store_->release("m1");
  EXPECT_EQ(store_->waiting().size(), 7u);
}

// A repository's file holds every final it took, a burst in one write, and loses a saved batch
// wherever it stands; once nothing is pending the file goes.
TEST_F(KeptTest, TheJournalFollowsWhatIsPending) {
  auto journal = store_->open("m");
  for (const auto& s : lines({"a", "b", "c", "d"})) journal->add(s);
  ASSERT_TRUE(journal->sync().ok());
  ASSERT_EQ(store_->files_of("m").size(), 1u);
  EXPECT_EQ(texts(store_->load("m")->segments), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(store_->waiting().empty());  // a running repository's file is its own

  // A late answer for the middle of the file, then one for its start.
  journal->settle(lines({"b", "c"}), false, {});
  ASSERT_TRUE(journal->sync().ok());
  auto kept = store_->load("m");
  EXPECT_EQ(texts(kept->segments), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(kept->needs_post);
  // Compacted: the file holds the head, the state and the two lines.
  std::ifstream in(journal->path());
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 4);

  // While a POST is still needed, what it must carry first is in the file too.
  journal->settle(lines({"a"}), true, lines({"s1"}));
  ASSERT_TRUE(journal->sync().ok());
  EXPECT_EQ(texts(store_->load("m")->saved), (std::vector<std::string>{"s1"}));

  journal->settle(lines({"d"}), false, {});
  ASSERT_TRUE(journal->sync().ok());
  EXPECT_TRUE(files().empty());
  journal->add(segment(kMic, "e"));
  journal->close();
  EXPECT_EQ(store_->waiting().size(), 1u);  // now the sender's
  EXPECT_EQ(journal->pending(), 1u);
}

// The folder is the program's: links, fifos, other users' files and strays are named once and
// left alone; a file that cannot be read is moved aside, once, never removed.
TEST_F(KeptTest, WhatIsNotAKeptFileIsLeftAloneOrMovedAside) {
  fs::create_directories(dir_);
  const auto target = dir_.parent_path() / ("kept-target-" + std::to_string(::getpid()));
  {
    KeptTranscripts elsewhere(target);
    ASSERT_TRUE(elsewhere.keep({"x", false, {}, lines({"secret"})}).ok());
  }
  fs::create_symlink(fs::directory_iterator(target)->path(), dir_ / "x.1-1-1.kept");
  ASSERT_EQ(::mkfifo((dir_ / "f.1-1-1.kept").c_str(), 0600), 0);
  auto foreign = store_->keep({"o", false, {}, lines({"o"})});
  ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
  std::ofstream(dir_ / "t.1-1-1.kept") << "00000000 {\n";
  std::ofstream(dir_ / "named.1-1-1.kept")
      << encode_kept_transcript({"other", false, {}, lines({"n"})});
  std::ofstream(dir_ / "notes.txt") << "mine";
  ASSERT_TRUE(store_->keep({"good", false, {}, lines({"g"})}).ok());

  start_sender();
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPatch}));
  EXPECT_EQ(texts(api_->calls(kWrites).at(0).payload.segments), (std::vector<std::string>{"g"}));
  for (const char* name : {"x.1-1-1.kept", "f.1-1-1.kept", "notes.txt"})
    EXPECT_EQ(logs_.count(name), 1u) << name;
  EXPECT_EQ(logs_.count(foreign->filename().string()), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "t.1-1-1.kept.unreadable"));
  EXPECT_TRUE(fs::exists(dir_ / "named.1-1-1.kept.unreadable"));
  EXPECT_TRUE(fs::exists(*foreign));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "x.1-1-1.kept")));

  // Looked at again: nothing is said twice, and an earlier file moved aside stays.
  std::ofstream(dir_ / "t.1-1-1.kept") << "again";
  ASSERT_TRUE(store_->keep({"good2", false, {}, lines({"g2"})}).ok());
  settle();
  EXPECT_EQ(api_->calls(kWrites).size(), 2u);
  for (const char* name : {"x.1-1-1.kept", "f.1-1-1.kept", "notes.txt"})
    EXPECT_EQ(logs_.count(name), 1u) << name;
  EXPECT_TRUE(fs::exists(dir_ / "t.1-1-1.kept.1.unreadable"));
  EXPECT_TRUE(fs::exists(dir_ / "t.1-1-1.kept.unreadable"));
  fs::remove_all(target);
}

// What an earlier run kept is sent at start: created with everything a POST needs, or added to
// by PATCH, each meeting once; the files go.
TEST_F(KeptTest, TheSenderSendsEachKeptTranscriptOnceByItsMethodAndScope) {
  ASSERT_TRUE(store_->keep({"new", true, lines({"s1"}), lines({"n1", "n2"}), true}).ok());
  ASSERT_TRUE(store_->keep({"old", false, {}, lines({"o1"})}).ok());
  api_->scope = scope_;
  start_sender();
  auto calls = api_->calls(kWrites);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, kPost);
  EXPECT_EQ(calls[0].argument, "new");
  EXPECT_EQ(texts(calls[0].payload.segments), (std::vector<std::string>{"s1", "n1", "n2"}));
  EXPECT_EQ(calls[0].payload.total_segments, 3u);
  EXPECT_TRUE(calls[0].user_scope);
  EXPECT_FALSE(calls[1].user_scope);
  EXPECT_EQ(calls[1].op, kPatch);
  EXPECT_EQ(calls[1].argument, "old");
  EXPECT_EQ(texts(calls[1].payload.segments), (std::vector<std::string>{"o1"}));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(logs_.contains("📤 Sent 2 kept segments of meeting new, 0 left"));

  // Nothing more, however long it runs.
  clock_->advance(1h);
  settle();
  EXPECT_EQ(api_->calls(kWrites).size(), 2u);
}

// A refused send waits 10 s, then 20 s, 40 s...; a keep or a release is looked at at once. A
// POST answered 409 goes on as a PATCH of the kept segments alone.
TEST_F(KeptTest, TheSenderTriesAgainLaterAndSoonAfterAChange) {
  const auto refused = Err(ApiError{"Create transcript failed with status: 503", 503});
  for (int i = 0; i < 3; ++i) api_->transcript_writes.script(refused);
  api_->transcript_writes.script(
      Err(ApiError{"Create transcript failed with status: 409 Conflict", 409}));
  ASSERT_TRUE(store_->keep({"m", true, {}, lines({"a"})}).ok());
  start_sender();
  std::vector<std::chrono::seconds> at;
  const auto begun = clock_->now();
  for (int s = 0; s <= 80; ++s) {
    while (at.size() < api_->calls(kWrites).size())
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - begun));
    clock_->advance(1s);
  }
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{0s, 10s, 30s, 70s, 70s}));
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPost, kPost, kPost, kPost, kPatch}));
  EXPECT_TRUE(files().empty());

  // A meeting held by a running repository waits for its release, and goes at once after it.
  store_->hold("m2");
  ASSERT_TRUE(store_->keep({"m2", false, {}, lines({"b"})}).ok());
  settle();
  EXPECT_EQ(api_->calls(kWrites).size(), 5u);
  store_->release("m2");
  settle();
  ASSERT_EQ(api_->calls(kWrites).size(), 6u);
  EXPECT_EQ(api_->calls(kWrites)[5].argument, "m2");
  EXPECT_TRUE(files().empty());
}

// A file goes only to the sign-in it was kept under; otherwise it waits, said once.
TEST_F(KeptTest, AFileKeptUnderAnotherSignInWaitsForIt) {
  ASSERT_TRUE(store_->keep({"m", false, {}, lines({"a"}), false, KeptOwner{"u1", "w1"}}).ok());
  api_client::UserProfile other;
  other.id = "u2";
  other.workspace.id = "w1";
  api_->user_profile.otherwise(other);
  start_sender();
  clock_->advance(1h);
  settle();
  EXPECT_TRUE(api_->calls(kWrites).empty());
  EXPECT_EQ(logs_.count("was kept under another sign-in"), 1u);

  auto same = other;
  same.id = "u1";
  api_->user_profile.otherwise(same);
  clock_->advance(5min);
  settle();
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPatch}));
  EXPECT_TRUE(files().empty());
}

// A meeting the service says twice it does not have (404 to the PATCH and to the POST after
// it) is moved aside with one line; a failed settle is a failure, so nothing is counted sent.
TEST_F(KeptTest, AMeetingTheServiceHasNoMoreIsMovedAsideAfterTwoAnswers) {
  const auto gone = Err(ApiError{"Update transcript failed with status: 404 Not Found", 404});
  for (int i = 0; i < 4; ++i) api_->transcript_writes.script(gone);
  auto path = store_->keep({"m", false, {}, lines({"a"})});
  start_sender();
  clock_->advance(10s);
  settle();
  EXPECT_EQ(api_->ops(kWrites), (Ops{kPatch, kPost, kPatch, kPost}));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(fs::exists(path->string() + std::string(KeptTranscripts::kAsideSuffix)));
  EXPECT_EQ(logs_.count("which the service no longer has"), 1u);
  clock_->advance(1h);
  settle();
  EXPECT_EQ(api_->calls(kWrites).size(), 4u);
}

// A large file goes in batches, each settled as it is answered: a failure in the middle leaves
// exactly the rest for the next try.
TEST_F(KeptTest, ALargeFileIsSentInBatchesEachSettledAsAnswered) {
  Segments many;
  for (int i = 0; i < 23; ++i) many.push_back(segment(kMic, "line " + std::to_string(i)));
  ASSERT_TRUE(store_->keep({"m", true, lines({"s"}), many}).ok());
  for (int i = 0; i < 2; ++i)
    api_->transcript_writes.script(FakeApiClient::SaveResult(std::optional<bool>{}));
  api_->transcript_writes.script(Err(ApiError{"Update transcript failed with status: 503", 503}));
  start_sender();
  auto calls = api_->calls(kWrites);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, kPost);
  EXPECT_EQ(calls[0].payload.segments.size(), 6u);  // what was saved before, then 5
  EXPECT_EQ(calls[1].op, kPatch);
  EXPECT_EQ(calls[1].payload.segments.size(), 5u);
  EXPECT_EQ(store_->load("m")->segments.size(), 13u);
  EXPECT_FALSE(store_->load("m")->needs_post);

  clock_->advance(10s);
  settle();
  std::vector<std::string> received;
  for (const auto& c : api_->calls(kWrites))
    if (c.op == kPatch || c.op == kPost)
      for (const auto& t : texts(c.payload.segments)) received.push_back(t);
  EXPECT_EQ(received.size(), 1u + 23u + 5u);  // the refused batch went twice
  EXPECT_TRUE(files().empty());
}

// A full disk (a 64 KiB tmpfs): the lines stay in memory, one error says how many, and the next
// final writes them all once there is room again.
TEST_F(KeptTest, AFullDiskHoldsTheLinesInMemoryAndWritesThemOnceThereIsRoom) {
  const fs::path mount = dir_.string() + "-tmpfs";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) {
    fs::remove(mount);
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  }
  {
    std::ofstream(mount / "filler") << std::string(60 << 10, 'x');
    KeptTranscripts store(mount / "kept");
    auto journal = store.open("m");
    for (int i = 0; i < 20; ++i) journal->add(segment(kMic, std::string(400, 'a' + i % 26)));
    EXPECT_FALSE(journal->sync().ok());
    EXPECT_EQ(journal->pending(), 20u);
    EXPECT_EQ(logs_.count("20 segments of meeting m are held only in memory", log::Level::Error),
              1u);
    journal->add(segment(kMic, "more"));
    EXPECT_FALSE(journal->sync().ok());
    EXPECT_EQ(logs_.count("are held only in memory"), 1u);  // said once

    fs::remove(mount / "filler");
    journal->add(segment(kMic, "last"));
    ASSERT_TRUE(journal->sync().ok());
    EXPECT_EQ(store.load("m")->segments.size(), 22u);
    journal->close();
  }
  ::umount(mount.c_str());
  fs::remove_all(mount);
}

}  // namespace
}  // namespace desktop::services::transcript_repo
