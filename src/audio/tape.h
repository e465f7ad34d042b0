// The diagnostic audio tape: raw microphone, system-audio reference and processed samples of
// every frame, written with an index line per frame and a metadata file into a folder of its
// own, for offline analysis of echo delay and cancellation. The hand-off never waits and never
// fails the capture: a frame that cannot be taken at once is counted as dropped. All disk work
// happens on the tape's writer thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace desktop::audio {

struct TapeFrameMeta {
  std::uint64_t mic_len = 0;
  std::uint64_t sys_len_raw = 0;
  std::uint32_t session = 0;
  std::uint32_t filter_gen = 0;
  bool aec_active = false;
  bool padded = false;
  bool truncated = false;
};

inline constexpr std::uint64_t kDefaultTapeMaxMb = 2048;

// KESTRUM_TAPE_MAX_MB: a positive decimal, white space around it and one leading "+" allowed;
// anything else is warned about and gives the default.
std::uint64_t tape_max_mb_from_env();
// The cap in bytes, the largest value when the product does not fit.
std::uint64_t tape_cap_bytes(std::uint64_t max_mb);

struct TapeOptions {
  // The tape's own folder "tape-{secs}-{pid}" is made inside.
  std::filesystem::path parent;
  // Sample bytes over the three streams; read from KESTRUM_TAPE_MAX_MB when unset.
  std::optional<std::uint64_t> max_bytes;
  // Called by the writer with each frame number before it handles the frame (tests).
  std::function<void(std::uint64_t frame)> before_write;
};

class AudioTape {
 public:
  // Opens a tape: folder, files, 128 frame slots and the writer. nullptr, with an error line,
  // when any of it cannot be made.
  static std::unique_ptr<AudioTape> open(TapeOptions options);
  // A tape under KESTRUM_TAPE_DIR; nullptr without a line when the variable is unset.
  static std::unique_ptr<AudioTape> open_configured();
  // The run's tape, opened on the first call; nullptr when taping is off.
  static AudioTape* open_from_env();
  // Closes the run's tape, if one was opened: `closed(true)` once the writer has written out
  // every frame handed off, rewritten meta.json and closed the files; `closed(false)` at once
  // when there is none. Never waits.
  static void release_run_tape(std::function<void(bool)> closed);

  // Closes and waits for the writer.
  ~AudioTape();
  AudioTape(const AudioTape&) = delete;
  AudioTape& operator=(const AudioTape&) = delete;

  // Copies the frame into a free slot for the writer; never waits, allocates or touches the
  // disk. At most 4096 samples per stream are kept.
  void record_frame(std::span<const float> mic, std::span<const float> reference,
                    std::span<const float> processed, const TapeFrameMeta& meta);
  // Asks the writer to flush the files and rewrite meta.json once it has written every frame
  // handed off before this call (the processor's end). Never waits.
  void request_flush();
  // Stops taking frames; the writer drains what it has, writes meta.json and closes the
  // files, then calls `closed` on its thread (at once, here, when it already has). Never waits.
  void close(std::function<void()> closed = {});

  const std::filesystem::path& dir() const;

 private:
  struct Shared;
  explicit AudioTape(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace desktop::audio
