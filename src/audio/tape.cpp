/*
 * Records three parallel sample streams and a line of index per frame to disk, without making the
 * caller wait for a file. record_frame() copies a frame into a preallocated slot and queues it;
 * one writer thread appends it to the files and returns the slot to the pool. The same thread
 * rewrites the metadata now and then, on request and at the end. close() bars further frames,
 * after which the writer drains the queue, closes the files and runs the completion callbacks. A
 * lost frame or a failed write marks the tape invalid, while reaching the size cap only ends it.
 */
#include "audio/tape.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/log.h"
#include "runtime/utf8.h"

namespace desktop::audio {
namespace {

constexpr std::string_view kTarget = "desktop_lib::audio::tape";
// Linux keeps at most 15 characters of a thread's name; "kestrum-audio-tape" is cut there.
constexpr const char* kWriterSystemName = "kestrum-audio-t";

// Both the number of slots and the capacity of each ring, so a ring can hold every slot at once.
constexpr std::size_t kSlotCount = 128;
// Longer frames are cut to this many samples.
constexpr std::size_t kMaxSamples = 4096;
constexpr std::size_t kSampleFileBuffer = 1 << 20;
constexpr std::size_t kIndexFileBuffer = 64 << 10;
constexpr std::uint64_t kMetaEvery = 50;
constexpr std::uint64_t kBytesPerSample = 12;  // three streams of 4-byte samples

// Only the first `samples` entries of each array belong to the current frame; what lies beyond is
// left from earlier use.
struct TapeSlot {
  std::array<float, kMaxSamples> mic{};
  std::array<float, kMaxSamples> reference{};
  std::array<float, kMaxSamples> processed{};
  std::uint64_t frame = 0;
  std::uint64_t t_ns = 0;
  std::size_t samples = 0;
  TapeFrameMeta meta;
};

// A fixed ring between one producer and one consumer; neither side ever waits.
class SlotRing {
 public:
  bool push(TapeSlot* slot) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kSlotCount) return false;
    items_[tail % kSlotCount] = slot;
    // The release makes the slot's contents visible to the side that pops it, not just the
    // pointer.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  TapeSlot* pop() {
    const auto head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    TapeSlot* slot = items_[head % kSlotCount];
    head_.store(head + 1, std::memory_order_release);
    return slot;
  }

 private:
  std::array<TapeSlot*, kSlotCount> items_{};
  // Separate cache lines keep the producer's and the consumer's writes from slowing each other
  // down.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
};

// Reads errno, so it must be called straight after the failed call, before anything else can
// overwrite it.
std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

// A stdio file with a buffer of our size; closing flushes what is left and ignores errors.
class BufferedFile {
 public:
  // The buffer is set before any input or output, as setvbuf requires. It lives on the heap, so
  // its address stays valid for stdio when the object is moved.
  static Result<BufferedFile> create(const std::filesystem::path& path, std::size_t buffer) {
    BufferedFile file;
    file.buffer_ = std::make_unique<char[]>(buffer);
    file.file_ = std::fopen(path.c_str(), "wbe");
    if (!file.file_) return Err(errno_text());
    std::setvbuf(file.file_, file.buffer_.get(), _IOFBF, buffer);
    return file;
  }
  BufferedFile() = default;
  BufferedFile(BufferedFile&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)), buffer_(std::move(other.buffer_)) {}
  // The old file is closed before its buffer is replaced, since closing still flushes from that
  // buffer.
  BufferedFile& operator=(BufferedFile&& other) noexcept {
    close();
    file_ = std::exchange(other.file_, nullptr);
    buffer_ = std::move(other.buffer_);
    return *this;
  }
  // Runs before the members are destroyed, so the buffer still exists for the last flush.
  ~BufferedFile() { close(); }

  // Success may only mean that the bytes reached the buffer; a full disk can surface later, at the
  // flush.
  Status write(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) return Err(errno_text());
    return {};
  }
  bool flush() { return std::fflush(file_) == 0; }
  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

// Doubled braces stand for literal ones in fmt. The format, rate and channel count are fixed text,
// not taken from the frames.
std::string meta_json(std::uint64_t frames, std::uint64_t drops, bool valid, bool capped,
                      bool write_error) {
  return fmt::format(
      R"({{"format":"f32le","sample_rate":16000,"channels":1,"frames":{},"drops":{},"valid":{},"capped":{},"write_error":{}}})",
      frames, drops, valid, capped, write_error);
}

// from_chars takes no leading plus, so one is removed first. "+7" and "007" give 7; "0", "-3",
// "++7", "1.5" and a number too big for 64 bits give nothing.
std::optional<std::uint64_t> parse_positive(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

// An unset variable, or one whose trimming yields nothing, means the default without a word; other
// unusable text is logged first.
std::uint64_t tape_max_mb_from_env() {
  const char* raw = std::getenv("KESTRUM_TAPE_MAX_MB");
  if (!raw) return kDefaultTapeMaxMb;
  const std::string_view value(raw);
  const auto trimmed = runtime::trim_unicode_white_space(value);
  if (!trimmed) return kDefaultTapeMaxMb;
  if (auto mb = parse_positive(*trimmed)) return *mb;
  log::warn(kTarget, "KESTRUM_TAPE_MAX_MB={} is not a positive integer - using {} MB", value,
            kDefaultTapeMaxMb);
  return kDefaultTapeMaxMb;
}

// Saturates instead of overflowing: 2048 gives 2147483648 bytes, while anything from 2^44 up gives
// the largest value.
std::uint64_t tape_cap_bytes(std::uint64_t max_mb) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (max_mb > std::numeric_limits<std::uint64_t>::max() / kMiB)
    return std::numeric_limits<std::uint64_t>::max();
  return max_mb * kMiB;
}

// The writer thread's state: it alone touches the files.
struct TapeWriter {
  std::filesystem::path dir;
  std::string meta_path;
  BufferedFile mic, reference, processed, index;
  std::vector<char> encoded;
  fmt::memory_buffer line;
  std::uint64_t frames_written = 0;
  // Counts sample bytes only; the index and the metadata do not use up the cap.
  std::uint64_t bytes_written = 0;
  std::uint64_t max_bytes = 0;
  bool write_error = false;
  // Final once set: later frames are discarded, but their slots still go back to the pool.
  bool stopped = false;

  // Writes each float as little-endian bytes whatever the host's order: 1.0 has the bits 3F800000
  // and is stored as 00 00 80 3F.
  Status append_samples(BufferedFile& file, const float* samples, std::size_t n) {
    // open() reserves room for the longest frame, so this does not allocate while recording.
    encoded.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < 4; ++b) encoded[4 * i + b] = char((bits >> (8 * b)) & 0xFF);
    }
    return file.write(encoded.data(), encoded.size());
  }

  // The index line comes last, so it is written only after all three streams accepted the frame's
  // samples.
  Status append(const TapeSlot& slot) {
    const std::size_t n = slot.samples;
    if (auto s = append_samples(mic, slot.mic.data(), n); !s.ok()) return s;
    if (auto s = append_samples(reference, slot.reference.data(), n); !s.ok()) return s;
    if (auto s = append_samples(processed, slot.processed.data(), n); !s.ok()) return s;
    const auto& m = slot.meta;
    line.clear();
    fmt::format_to(
        std::back_inserter(line),
        R"({{"frame":{},"t_ns":{},"session":{},"filter_gen":{},"aec_active":{},"samples":{},"mic_len":{},"sys_len_raw":{},"padded":{},"truncated":{}}})"
        "\n",
        slot.frame, slot.t_ns, m.session, m.filter_gen, m.aec_active, n, m.mic_len, m.sys_len_raw,
        m.padded, m.truncated);
    return index.write(line.data(), line.size());
  }

  // Flushes before it writes the counts, so the metadata does not run ahead of frames still
  // sitting in the buffers.
  void write_meta(std::uint64_t drops) {
    bool failed = false;
    // The flush stands on the left of the ||, so every file is flushed even after an earlier one
    // failed.
    for (auto* file : {&mic, &reference, &processed, &index}) failed = !file->flush() || failed;
    if (failed && !write_error) {
      write_error = true;
      log::error(kTarget, "audio tape flush failed, tape is now INVALID");
    }
    if (drops != 0)
      log::error(kTarget,
                 "🎞️ audio tape DROPPED {} frames - this tape is INVALID for delay analysis",
                 drops);
    // Dropped frames or a write error make the tape invalid; reaching the cap alone does not.
    const auto text =
        meta_json(frames_written, drops, drops == 0 && !write_error, stopped, write_error);
    // Opening with "w" empties the file, so each write replaces the whole object.
    if (std::FILE* f = std::fopen(meta_path.c_str(), "wbe")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  // Takes a frame whole or not at all, deciding by the size it would bring the tape to.
  void handle(const TapeSlot& slot, std::uint64_t drops) {
    if (stopped) return;
    const std::uint64_t projected = bytes_written + slot.samples * kBytesPerSample;
    // A frame of 160 samples costs 1920 bytes. Under a cap of 1048576 bytes, 546 frames fit
    // (1048320) and the 547th stops the tape.
    if (projected > max_bytes) {
      stopped = true;
      log::error(
          kTarget,
          "🎞️ audio tape STOPPED at {} MB (KESTRUM_TAPE_MAX_MB). Everything written so far "
          "is valid and complete; capture itself is unaffected. Raise the limit or clear {} "
          "to record more.",
          bytes_written / (1 << 20), dir.string());
      write_meta(drops);
      return;
    }
    bytes_written = projected;
    if (auto written = append(slot); !written.ok()) {
      log::error(kTarget, "audio tape write failed, tape is now INVALID: {}", written.error());
      write_error = true;
      // A failed append may leave the streams with different lengths, so nothing more is added
      // after it.
      stopped = true;
      write_meta(drops);
      return;
    }
    if (++frames_written % kMetaEvery == 0) write_meta(drops);
  }

  void close_files() {
    for (auto* file : {&mic, &reference, &processed, &index}) file->close();
  }
};

// The state that the callers and the writer thread have in common. The thread holds a plain
// pointer to it, so it must stay in place until the thread is joined.
struct AudioTape::Shared {
  std::filesystem::path dir;
  std::chrono::steady_clock::time_point started;
  std::atomic<std::uint64_t> drops{0};
  // Numbers every call of record_frame(), including those whose frame is dropped.
  std::atomic<std::uint64_t> next_frame{0};
  // Hand-offs only try it: a second caller drops its frame instead of waiting.
  std::mutex handoff;
  // Set under the hand-off lock and checked under it too, so no frame is queued once close() has
  // set it.
  std::atomic<bool> closed{false};
  std::unique_ptr<TapeSlot[]> slots;
  SlotRing pool;    // free slots, writer -> hand-off
  SlotRing filled;  // frames, hand-off -> writer
  // A flag, not a count: several requests made before the writer looks are met by one flush.
  std::atomic<bool> flush_requested{false};
  // Bumped after every push or request, so the writer sleeps only when there is nothing new.
  std::atomic<std::uint32_t> wakes{0};
  TapeWriter writer;
  // Runs on the writer thread ahead of each frame, even when the tape has stopped.
  std::function<void(std::uint64_t)> before_write;
  std::thread thread;

  // Guards the two fields below, which decide whether a late callback is stored or called at once.
  std::mutex done_mutex;
  bool finished = false;
  std::vector<std::function<void()>> on_finished;

  // The count must change before the notify, because the waiter goes back to sleep if it still
  // finds the value it saw.
  void wake() {
    wakes.fetch_add(1, std::memory_order_release);
    wakes.notify_one();
  }

  // The slot is returned only after the frame is handled, since record_frame() may refill it at
  // once.
  void take(TapeSlot* slot) {
    if (before_write) before_write(slot->frame);
    writer.handle(*slot, drops.load());
    pool.push(slot);  // the pool has room for every slot
  }

  void drain() {
    while (TapeSlot* slot = filled.pop()) take(slot);
  }

  // Serves queued frames first, then a flush request, then closing, and sleeps when there is none
  // of these.
  void writer_loop() {
    for (;;) {
      // Read before the checks below. A push or request that arrives after them has changed the
      // count, so the wait returns at once and no wake-up is lost.
      const auto seen = wakes.load(std::memory_order_acquire);
      if (TapeSlot* slot = filled.pop()) {
        take(slot);
        continue;
      }
      // A request set after its frames were pushed: draining first writes them before the flush.
      if (flush_requested.exchange(false, std::memory_order_acq_rel)) {
        drain();
        // A stopped writer has already written its metadata, and no frame has been added since.
        if (!writer.stopped) writer.write_meta(drops.load());
        continue;
      }
      if (closed.load(std::memory_order_acquire)) {
        // Frames queued just before the closing flag was set may have arrived after the pop above;
        // this picks them up.
        drain();
        break;
      }
      wakes.wait(seen, std::memory_order_acquire);
    }
    // Written even for a stopped tape, so the final file carries the latest count of drops.
    writer.write_meta(drops.load());
    // The files are closed before the callbacks run, so a callback can read them with nothing left
    // in a buffer.
    writer.close_files();
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(done_mutex);
      finished = true;
      callbacks.swap(on_finished);
    }
    // Called outside the lock, so a callback may call close() again without a deadlock. It runs on
    // the writer thread and must not destroy the tape, whose destructor joins that thread.
    for (auto& callback : callbacks) callback();
  }
};

AudioTape::AudioTape(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Blocks until the writer has written everything queued; only then may the shared state go.
AudioTape::~AudioTape() {
  close();
  if (shared_->thread.joinable()) shared_->thread.join();
}

namespace {

std::filesystem::path tape_folder(const std::filesystem::path& parent) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const auto secs = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return parent / fmt::format("tape-{}-{}", secs, ::getpid());
}

}  // namespace

// Sets up everything the writer uses and starts its thread last. A failure handled here is logged
// and answered with null, so the caller just goes without a tape.
std::unique_ptr<AudioTape> AudioTape::open(TapeOptions options) {
  auto shared = std::make_unique<Shared>();
  shared->dir = tape_folder(options.parent);
  auto failed = [&](const std::string& why) -> std::unique_ptr<AudioTape> {
    log::error(kTarget, "audio tape disabled: could not open {}: {}", shared->dir.string(), why);
    return nullptr;
  };

  std::error_code ec;
  std::filesystem::create_directories(shared->dir, ec);
  if (ec) return failed(ec.message());
  auto& w = shared->writer;
  w.dir = shared->dir;
  // meta.json is rewritten for the whole run: a relative folder must not follow the working
  // folder when it changes.
  w.meta_path = std::filesystem::absolute(shared->dir / "meta.json", ec).string();
  if (ec) return failed(ec.message());
  struct Target {
    BufferedFile* file;
    const char* name;
    std::size_t buffer;
  };
  for (auto [file, name, buffer] : {Target{&w.mic, "mic_raw.f32", kSampleFileBuffer},
                                    Target{&w.reference, "ref_in.f32", kSampleFileBuffer},
                                    Target{&w.processed, "aec_out.f32", kSampleFileBuffer},
                                    Target{&w.index, "index.jsonl", kIndexFileBuffer}}) {
    auto created = BufferedFile::create(shared->dir / name, buffer);
    if (!created.ok()) return failed(created.error());
    *file = std::move(created.value());
  }

  // Allocated and zeroed up front, with 6 MiB for the samples alone (128 slots of 3 * 4096
  // floats), so that recording needs no allocation.
  shared->slots = std::make_unique<TapeSlot[]>(kSlotCount);
  for (std::size_t i = 0; i < kSlotCount; ++i)
    if (!shared->pool.push(&shared->slots[i])) return failed("tape ring preallocation failed");

  w.encoded.reserve(kMaxSamples * 4);
  // An explicit limit wins over the environment, even 0, which stops the tape at its first frame
  // that has samples.
  w.max_bytes = options.max_bytes ? *options.max_bytes : tape_cap_bytes(tape_max_mb_from_env());
  shared->before_write = std::move(options.before_write);
  try {
    // The plain pointer stays good when `shared` is moved into the tape below, because only the
    // owner moves and not the object.
    shared->thread = std::thread([s = shared.get()] { s->writer_loop(); });
    // Named here rather than by the thread itself, so it carries the name once open() returns.
    pthread_setname_np(shared->thread.native_handle(), kWriterSystemName);
  } catch (const std::system_error& e) {
    return failed(e.what());
  }

  // May be set after the thread starts: only record_frame() reads it, and that needs the tape
  // returned here.
  shared->started = std::chrono::steady_clock::now();
  log::warn(kTarget, "🎞️ audio tape ACTIVE - writing raw mic/reference/AEC streams to {}",
            shared->dir.string());
  return std::unique_ptr<AudioTape>(new AudioTape(std::move(shared)));
}

std::unique_ptr<AudioTape> AudioTape::open_configured() {
  const char* dir = std::getenv("KESTRUM_TAPE_DIR");
  if (!dir) return nullptr;
  return open({.parent = dir, .max_bytes = std::nullopt, .before_write = {}});
}

namespace {
// The run's one tape. A failed or unconfigured opening is remembered as null and not tried again.
std::once_flag g_run_tape_once;
std::atomic<AudioTape*> g_run_tape{nullptr};
}  // namespace

AudioTape* AudioTape::open_from_env() {
  // Never freed: the processor may still hand off while the program exits.
  std::call_once(g_run_tape_once, [] { g_run_tape.store(open_configured().release()); });
  return g_run_tape.load();
}

// Does not open a tape: without one the callback gets false at once. Otherwise it gets true after
// the files are closed, on the writer thread or, if that had already finished, on the caller's.
void AudioTape::release_run_tape(std::function<void(bool)> closed) {
  AudioTape* tape = g_run_tape.load();
  if (!tape) return closed(false);
  tape->close([closed] { closed(true); });
}

// Never waits: the frame is either copied and queued or counted as dropped.
void AudioTape::record_frame(std::span<const float> mic, std::span<const float> reference,
                             std::span<const float> processed, const TapeFrameMeta& meta) {
  Shared& s = *shared_;
  // Taken first, so a dropped frame leaves a gap in the index.
  const std::uint64_t frame = s.next_frame.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(s.handoff, std::try_to_lock);
  TapeSlot* slot = nullptr;
  // The pool is popped only with the lock held and the tape open, so a refused frame takes no
  // slot. The lock also keeps each ring to one caller on this side.
  if (!lock.owns_lock() || s.closed.load(std::memory_order_relaxed) || !(slot = s.pool.pop())) {
    s.drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slot->frame = frame;
  slot->t_ns = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - s.started)
                                 .count());
  slot->meta = meta;
  // The microphone's length sets the frame's. With 160 microphone samples and 100 reference
  // samples, the reference gets 60 zeros, so the streams stay aligned; a longer one is cut to 160.
  const std::size_t n = std::min(mic.size(), kMaxSamples);
  slot->samples = n;
  auto fill = [n](std::array<float, kMaxSamples>& to, std::span<const float> from) {
    const std::size_t copied = std::min(n, from.size());
    std::copy_n(from.begin(), copied, to.begin());
    std::fill(to.begin() + std::ptrdiff_t(copied), to.begin() + std::ptrdiff_t(n), 0.0f);
  };
  fill(slot->mic, mic);
  fill(slot->reference, reference);
  fill(slot->processed, processed);
  s.filled.push(slot);  // room for every slot: never fails
  s.wake();
}

// Returns at once; the flush happens later on the writer thread.
void AudioTape::request_flush() {
  shared_->flush_requested.store(true, std::memory_order_release);
  shared_->wake();
}

// May be called repeatedly, each time with a callback of its own, and does not wait for the writer
// to finish.
void AudioTape::close(std::function<void()> closed) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.handoff);  // waits out a hand-off under way, a copy at most
    s.closed.store(true);
  }
  s.wake();
  if (!closed) return;
  {
    // The writer sets `finished` and takes the list under this lock, so a callback is either on
    // the list in time or called below, never lost or run twice.
    std::lock_guard lock(s.done_mutex);
    if (!s.finished) {
      s.on_finished.push_back(std::move(closed));
      return;
    }
  }
  closed();
}

const std::filesystem::path& AudioTape::dir() const {
  return shared_->dir;
}

}  // namespace desktop::audio
