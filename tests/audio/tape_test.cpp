/*
 * Drives an audio recorder in real temporary folders and checks the bytes, index lines, metadata
 * and log lines it leaves. The helpers at the top read those files back and build the exact text
 * expected, and the fixture gives each test its own root folder. Tests hand over frames through
 * record() and in most cases destroy the tape before reading, because that waits for the writer
 * thread and leaves a final meta.json. A hook that runs before a frame is written lets some tests
 * look at the files midway or hold the writer still.
 */
#include "audio/tape.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"

namespace desktop::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Log lines are kept only if they carry this target, so messages from other components cannot
// upset the exact comparisons.
constexpr std::string_view kTarget = "desktop_lib::audio::tape";

// A file that cannot be opened reads as an empty string. Polling callers may therefore ask for a
// file before it exists, and a thread that ends while being listed is simply not counted.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes whole samples only: the division drops a tail shorter than 4 bytes. The bytes are
// reinterpreted in the order of the host.
std::vector<float> read_floats(const fs::path& path) {
  const auto bytes = read_text(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The index lines with their t_ns replaced by "T", which no test can predict.
std::vector<std::string> index_lines(const fs::path& dir) {
  // Static, so the pattern is compiled once and not for each call.
  static const std::regex t_ns(R"("t_ns":[0-9]+)");
  std::vector<std::string> lines;
  std::string text = read_text(dir / "index.jsonl"), line;
  // The loop stores a line only when it meets its newline, so a last line cut short would vanish
  // from the result. This check reports it instead.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(std::regex_replace(line, t_ns, R"("t_ns":T)"));
    line.clear();
  }
  return lines;
}

// The result is compared as text, so field order and spelling matter. The session printed is the
// argument and not m.session, and samples is separate because it can be smaller than m.mic_len:
// 4096 for a frame of 5000.
std::string index_line(std::uint64_t frame, std::uint32_t session, std::size_t samples,
                       const TapeFrameMeta& m) {
  return fmt::format(
      R"({{"frame":{},"t_ns":T,"session":{},"filter_gen":{},"aec_active":{},"samples":{},"mic_len":{},"sys_len_raw":{},"padded":{},"truncated":{}}})",
      frame, session, m.filter_gen, m.aec_active, samples, m.mic_len, m.sys_len_raw, m.padded,
      m.truncated);
}

// write_error is fixed at false, so each match with this text also shows that no write failed.
std::string meta(std::uint64_t frames, std::uint64_t drops, bool valid, bool capped) {
  return fmt::format(
      R"({{"format":"f32le","sample_rate":16000,"channels":1,"frames":{},"drops":{},"valid":{},"capped":{},"write_error":false}})",
      frames, drops, valid, capped);
}

std::vector<std::string> tape_lines(const fakes::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& e : logs.entries())
    if (e.target == kTarget) out.push_back(e.message);
  return out;
}

// Counts the threads of this process by name through Linux's /proc. The kernel keeps at most 15
// characters of a thread name, which is the length compared here, and comm ends with a newline.
std::size_t writer_threads() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (read_text(task.path() / "comm") == "kestrum-audio-t\n") ++n;
  return n;
}

// Waits, without sleeping, until `done` holds or a generous limit has passed.
template <class Pred>
bool eventually(Pred done) {
  // A steady clock keeps the limit independent of changes to the wall clock. The condition is
  // tested before the limit, so it is looked at once at the least.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sets a variable, or removes it when the value is null, and puts the earlier state back at the
// end of the scope. The name is kept as a pointer and must outlive the object; the callers pass
// literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which is restored differently from a variable
  // set to an empty string.
  std::optional<std::string> old_;
};

// Gives each test a folder of its own. The process id keeps parallel runs apart and the counter
// keeps the tests of one run apart.
class AudioTapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ =
        fs::temp_directory_path() / fmt::format("kestrum-tape-test-{}-{}", ::getpid(), counter++);
    fs::create_directories(root_);
  }
  // Runs after the locals of the test body are gone, so a tape held there has finished writing
  // before its folder is removed.
  void TearDown() override { fs::remove_all(root_); }

  // The default limit of 1 GiB is far above what the tests write, so only a test that passes a
  // smaller one meets the cap.
  std::unique_ptr<AudioTape> open(std::uint64_t max_bytes = 1ull << 30,
                                  std::function<void(std::uint64_t)> hook = {}) {
    auto tape = AudioTape::open({.parent = root_, .max_bytes = max_bytes, .before_write = hook});
    EXPECT_TRUE(tape);
    return tape;
  }

  fs::path root_;
};

// Each value comes from its index and not from a running sum, so ramp(4096, x) is exactly the
// start of ramp(5000, x). The test of cut frames relies on that.
std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + float(i) * 1e-4f;
  return out;
}

// The flags compare the raw lengths: 1024 and 512 give padded, 512 and 1024 give truncated, and
// equal lengths give neither, even at 5000 where the frame itself is cut.
TapeFrameMeta meta_of(std::size_t mic, std::size_t sys, std::uint32_t session = 1) {
  return {.mic_len = mic,
          .sys_len_raw = sys,
          .session = session,
          .filter_gen = 0,
          .aec_active = true,
          .padded = sys<mic, .truncated = sys> mic};
}

// A system chunk handled on its own: zeros for the microphone, nothing flagged.
TapeFrameMeta system_only_meta(std::size_t n) {
  // filter_gen 2 and aec_active false differ from the values in meta_of(), so the index line shows
  // that both come from the caller.
  return {.mic_len = n,
          .sys_len_raw = n,
          .session = 1,
          .filter_gen = 2,
          .aec_active = false,
          .padded = false,
          .truncated = false};
}

// The three streams start at 0.1, 0.2 and 0.3, so samples written to the wrong file are noticed.
// The output has the length of the microphone chunk.
void record(AudioTape& tape, std::size_t mic_len, std::size_t sys_len, std::uint32_t session = 1) {
  const auto mic = ramp(mic_len, 0.1f), sys = ramp(sys_len, 0.2f), out = ramp(mic_len, 0.3f);
  tape.record_frame(mic, sys, out, meta_of(mic_len, sys_len, session));
}

TEST_F(AudioTapeTest, OpensOnlyWhenTheFolderIsConfigured) {
  {
    ScopedEnv unset("KESTRUM_TAPE_DIR", nullptr);
    fakes::LogCapture logs(log::Level::Trace);
    EXPECT_EQ(AudioTape::open_configured(), nullptr);
    EXPECT_TRUE(tape_lines(logs).empty());
    EXPECT_EQ(writer_threads(), 0u);
  }
  // An empty value is taken as it is: the working folder.
  const auto cwd = fs::current_path();
  // A relative tape folder is then created under root_, where TearDown removes it. The working
  // folder belongs to the whole process, so it is put back before an assertion can leave the test.
  fs::current_path(root_);
  ScopedEnv empty("KESTRUM_TAPE_DIR", "");
  fakes::LogCapture logs(log::Level::Info);
  auto tape = AudioTape::open_configured();
  fs::current_path(cwd);
  ASSERT_TRUE(tape);
  const auto name = tape->dir().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(fmt::format("tape-[0-9]+-{}", ::getpid()))))
      << name;
  EXPECT_TRUE(fs::is_directory(root_ / name));
  for (const char* file : {"mic_raw.f32", "ref_in.f32", "aec_out.f32", "index.jsonl"})
    EXPECT_TRUE(fs::exists(root_ / name / file)) << file;
  EXPECT_EQ(writer_threads(), 1u);
  EXPECT_EQ(tape_lines(logs),
            std::vector<std::string>{
                "🎞️ audio tape ACTIVE - writing raw mic/reference/AEC streams to " + name});
  // The thread count is read at once, without polling, so destruction has to wait for the writer.
  // meta.json must also land in the original folder although the working folder has changed since.
  tape.reset();
  EXPECT_EQ(writer_threads(), 0u);
  EXPECT_EQ(read_text(root_ / name / "meta.json"), meta(0, 0, true, false));
}

TEST_F(AudioTapeTest, ReportsAFolderThatCannotBeMade) {
  // A plain file as the parent makes creating a folder below it fail, even for a user whom
  // permissions would not stop.
  std::ofstream(root_ / "plain-file") << "x";
  fakes::LogCapture logs(log::Level::Info);
  EXPECT_EQ(
      AudioTape::open({.parent = root_ / "plain-file", .max_bytes = 1 << 20, .before_write = {}}),
      nullptr);
  const auto lines = tape_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the number in the folder name cannot be known beforehand.
  EXPECT_TRUE(lines[0].starts_with("audio tape disabled: could not open " +
                                   (root_ / "plain-file").string() + "/tape-"))
      << lines[0];
  EXPECT_EQ(writer_threads(), 0u);
}

TEST(TapeMaxMb, ParsesTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t mb;
    bool warns;
  };
  // White space around the number and one plus sign are accepted; zero and anything else
  // unreadable give the default with a warning. Bytes that are not Unicode count as unset, so no
  // warning is due. That literal is split because the hex escape would otherwise swallow the
  // digits after it.
  const std::vector<Case> cases = {
      {nullptr, 2048, false},
      {"512", 512, false},
      {" 512 ", 512, false},
      {"+512", 512, false},
      {"\t512\n", 512, false},
      {"\u3000512\u00a0", 512, false},  // Unicode white space
      {"18446744073709551615", 18446744073709551615ull, false},
      {"0", 2048, true},
      {"-1", 2048, true},
      {"1.5", 2048, true},
      {"many", 2048, true},
      {"", 2048, true},
      {"  ", 2048, true},
      {"+", 2048, true},
      {"++5", 2048, true},
      {"5 12", 2048, true},
      {"18446744073709551616", 2048, true},  // does not fit
      {"\xff"
       "512",
       2048, false},  // not Unicode
  };
  for (const auto& c : cases) {
    ScopedEnv env("KESTRUM_TAPE_MAX_MB", c.value);
    fakes::LogCapture logs(log::Level::Info);
    EXPECT_EQ(tape_max_mb_from_env(), c.mb) << (c.value ? c.value : "(unset)");
    std::vector<std::string> expected;
    // The warning quotes the value untrimmed. No case that warns has a null value, so it can be
    // formatted directly.
    if (c.warns)
      expected.push_back(
          fmt::format("KESTRUM_TAPE_MAX_MB={} is not a positive integer - using 2048 MB", c.value));
    EXPECT_EQ(tape_lines(logs), expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(tape_cap_bytes(1), 1048576u);
  EXPECT_EQ(tape_cap_bytes(2048), 2147483648u);
  // The largest count that still fits: 2^44 MB times 2^20 would be 2^64, one past the range, so
  // from there on the result stays at the maximum instead of wrapping to 0.
  EXPECT_EQ(tape_cap_bytes((1ull << 44) - 1), ((1ull << 44) - 1) << 20);
  EXPECT_EQ(tape_cap_bytes(1ull << 44), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(tape_cap_bytes(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(AudioTapeTest, WritesEachStreamWithItsIndexLine) {
  auto tape = open();
  // Taken now, because the tape is gone by the time its files are read.
  const auto dir = root_ / tape->dir().filename();
  record(*tape, 5000, 5000);  // cut at 4096
  record(*tape, 1024, 512);   // reference padded with zeros
  record(*tape, 1024, 0);     // no system chunk
  record(*tape, 512, 1024);   // reference cut
  const auto sys_only = ramp(300, 0.5f);
  const std::vector<float> zeros(300, 0.0f);
  tape->record_frame(zeros, sys_only, zeros, system_only_meta(300));
  tape.reset();

  // samples is what was written, while mic_len and sys_len_raw are what was handed over, hence
  // 4096 beside 5000 in the first line.
  EXPECT_EQ(index_lines(dir), (std::vector<std::string>{
                                  index_line(0, 1, 4096, meta_of(5000, 5000)),
                                  index_line(1, 1, 1024, meta_of(1024, 512)),
                                  index_line(2, 1, 1024, meta_of(1024, 0)),
                                  index_line(3, 1, 512, meta_of(512, 1024)),
                                  index_line(4, 1, 300, system_only_meta(300)),
                              }));
  auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<float> z512(512, 0.0f), z1024(1024, 0.0f);
  // Each frame adds the same number of samples to all three files, 6956 in total here, so one
  // offset points at the same moment in each of them.
  EXPECT_EQ(read_floats(dir / "mic_raw.f32"),
            join({ramp(4096, 0.1f), ramp(1024, 0.1f), ramp(1024, 0.1f), ramp(512, 0.1f), zeros}));
  EXPECT_EQ(read_floats(dir / "ref_in.f32"),
            join({ramp(4096, 0.2f), ramp(512, 0.2f), z512, z1024, ramp(512, 0.2f), sys_only}));
  EXPECT_EQ(read_floats(dir / "aec_out.f32"),
            join({ramp(4096, 0.3f), ramp(1024, 0.3f), ramp(1024, 0.3f), ramp(512, 0.3f), zeros}));
  // Little-endian on disk.
  const auto bytes = read_text(dir / "mic_raw.f32");
  // 0.1f is 0x3DCCCCCD, so the file has to begin with CD and have 3D as its fourth byte.
  const auto bits = std::bit_cast<std::uint32_t>(0.1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), bits & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[3]), bits >> 24);
  EXPECT_EQ(read_text(dir / "meta.json"), meta(5, 0, true, false));
}

TEST_F(AudioTapeTest, StopsAtTheCap) {
  std::string meta_at_50;
  fs::path dir;
  fakes::LogCapture logs(log::Level::Info);
  // The hook runs before frame 50 is written, so it sees the meta.json made after frames 0 to 49.
  // It captures dir by reference, which is filled in below before the first frame is recorded.
  auto tape = open(1 << 20, [&](std::uint64_t frame) {
    if (frame == 50) meta_at_50 = read_text(dir / "meta.json");
  });
  dir = root_ / tape->dir().filename();
  const auto folder = tape->dir().string();
  // 100 frames are fewer than the 128 slots, so none can be dropped however slow the writer is,
  // and the zero drops checked below do not depend on timing.
  for (int i = 0; i < 100; ++i) record(*tape, 1024, 1024);
  tape.reset();

  EXPECT_EQ(meta_at_50, meta(50, 0, true, false));
  // 85 frames of 12,288 bytes fit in 1 MiB; the 86th stops the tape, and is no drop.
  for (const char* file : {"mic_raw.f32", "ref_in.f32", "aec_out.f32"})
    EXPECT_EQ(fs::file_size(dir / file), 85u * 1024 * 4) << file;
  EXPECT_EQ(index_lines(dir).size(), 85u);
  EXPECT_EQ(index_lines(dir).back(), index_line(84, 1, 1024, meta_of(1024, 1024)));
  EXPECT_EQ(read_text(dir / "meta.json"), meta(85, 0, true, true));
  // One line for the opening and one for the stop: frames after the cap add no more. The 1,044,480
  // bytes written are just short of 1 MiB, which the message gives as 0 MB.
  const auto lines = tape_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "🎞️ audio tape STOPPED at 0 MB (KESTRUM_TAPE_MAX_MB). Everything written so far is "
      "valid and complete; capture itself is unaffected. Raise the limit or clear " +
          folder + " to record more.");
}

// A writer held still: hand-offs keep returning, the 128 slots fill, later frames drop.
class HeldWriter {
 public:
  // Notes each frame and blocks on frame 0 alone. The wait gives up the mutex, so the test can
  // still call wait_seen() and release(), and its limit keeps a failing test from hanging.
  void operator()(std::uint64_t frame) {
    std::unique_lock lock(mutex_);
    seen_.push_back(frame);
    changed_.notify_all();
    if (frame == 0) changed_.wait_for(lock, 60s, [&] { return released_; });
  }
  // Counts frames that have reached the hook, whatever their numbers; false means the limit passed
  // first.
  bool wait_seen(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return seen_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> seen_;
  // Stays set, so a release() that comes before frame 0 is not lost.
  bool released_ = false;
};

TEST_F(AudioTapeTest, CountsFramesDroppedWhileTheWriterIsBehind) {
  fakes::LogCapture logs(log::Level::Info);
  // Declared before the tape, so it outlives the writer that calls it even when an assertion
  // leaves the test early.
  HeldWriter held;
  // std::ref makes each copy of the hook use this one object, whose mutex cannot be copied.
  auto tape = open(1ull << 30, std::ref(held));
  const auto dir = root_ / tape->dir().filename();
  record(*tape, 1024, 1024);
  // Frame 0 is now held in its slot, which fixes the number of free slots before the burst.
  ASSERT_TRUE(held.wait_seen(1));
  for (int i = 1; i < 200; ++i) record(*tape, 1024, 1024);  // 127 slots left: 72 drops
  held.release();
  ASSERT_TRUE(held.wait_seen(2));  // frame 0's slot is back in the pool
  record(*tape, 1024, 1024);
  tape.reset();

  // Frames 0 to 127 and then 200 were written. A dropped frame still uses up its number, so the
  // gap from 128 to 199 shows where the 72 were lost.
  const auto lines = index_lines(dir);
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[127], index_line(127, 1, 1024, meta_of(1024, 1024)));
  EXPECT_EQ(lines[128], index_line(200, 1, 1024, meta_of(1024, 1024)));
  EXPECT_EQ(read_text(dir / "meta.json"), meta(129, 72, false, false));
  // Rewritten after frames 50 and 100 and at the end, each time with the count.
  const std::string dropped =
      "🎞️ audio tape DROPPED 72 frames - this tape is INVALID for delay analysis";
  const auto logged = tape_lines(logs);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), dropped), 3);
}

TEST_F(AudioTapeTest, FlushOnRequestAfterTheFramesBeforeIt) {
  HeldWriter held;
  auto tape = open(1ull << 30, std::ref(held));
  const auto dir = root_ / tape->dir().filename();
  // Frame 0 is held, so all ten frames are still unwritten when the flush is requested.
  for (int i = 0; i < 10; ++i) record(*tape, 1024, 1024);
  tape->request_flush();
  held.release();
  // The tape stays open and ten frames are below the rewrite at 50, so the flush must be what
  // brings meta.json to 10. By then the streams and the index have to be complete on disk too.
  EXPECT_TRUE(eventually([&] { return read_text(dir / "meta.json") == meta(10, 0, true, false); }));
  EXPECT_EQ(fs::file_size(dir / "mic_raw.f32"), 10u * 1024 * 4);
  EXPECT_EQ(index_lines(dir).size(), 10u);
}

TEST_F(AudioTapeTest, ASecondSessionContinuesTheSameFiles) {
  auto tape = open();
  const auto dir = root_ / tape->dir().filename();
  for (int i = 0; i < 3; ++i) record(*tape, 1024, 1024, 1);
  // A flush between sessions closes nothing: the next frames go on at number 3 and only the
  // session value changes.
  tape->request_flush();
  for (int i = 0; i < 2; ++i) record(*tape, 1024, 1024, 2);
  tape.reset();
  EXPECT_EQ(index_lines(dir), (std::vector<std::string>{
                                  index_line(0, 1, 1024, meta_of(1024, 1024, 1)),
                                  index_line(1, 1, 1024, meta_of(1024, 1024, 1)),
                                  index_line(2, 1, 1024, meta_of(1024, 1024, 1)),
                                  index_line(3, 2, 1024, meta_of(1024, 1024, 2)),
                                  index_line(4, 2, 1024, meta_of(1024, 1024, 2)),
                              }));
}

TEST_F(AudioTapeTest, ReleaseAtExitWritesOutEveryFrame) {
  // The run's tape is opened once per process: this is the only test that opens it.
  ScopedEnv dir_env("KESTRUM_TAPE_DIR", root_.c_str());
  ScopedEnv cap_env("KESTRUM_TAPE_MAX_MB", nullptr);
  AudioTape* tape = AudioTape::open_from_env();
  ASSERT_NE(tape, nullptr);
  // A second call returns the tape already open and starts no other.
  EXPECT_EQ(AudioTape::open_from_env(), tape);
  const auto dir = tape->dir();
  for (int i = 0; i < 49; ++i) record(*tape, 1024, 1024);  // below the first rewrite

  // The callback reports whether a tape was open. Waiting on the future with a limit turns a
  // callback that never comes into a failure and not a hang.
  std::promise<bool> closed;
  AudioTape::release_run_tape([&](bool was_open) { closed.set_value(was_open); });
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(index_lines(dir).size(), 49u);
  EXPECT_EQ(fs::file_size(dir / "aec_out.f32"), 49u * 1024 * 4);
  EXPECT_EQ(read_text(dir / "meta.json"), meta(49, 0, true, false));
  // Polled, because the callback may arrive while the writer thread is still ending.
  EXPECT_TRUE(eventually([] { return writer_threads() == 0; }));

  // Frames after the release are drops and reach no file.
  record(*tape, 1024, 1024);
  EXPECT_EQ(index_lines(dir).size(), 49u);
}

}  // namespace
}  // namespace desktop::audio
