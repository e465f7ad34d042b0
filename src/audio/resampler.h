// Synchronous FFT resampler: a fixed number of input frames per pass becomes a fixed number of
// output frames (at most the chunk size). Overlap-add filtering in the frequency domain with a
// Kaiser-windowed sinc low-pass; the spectrum is cut (or zero-extended) to the output rate.
// One instance per stream; not thread-safe; process() does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.h"

namespace desktop::audio {

class FftResampler {
 public:
  static Result<std::unique_ptr<FftResampler>> create(std::uint32_t input_rate,
                                                      std::uint32_t output_rate,
                                                      std::size_t chunk_size);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  // Input frames one pass consumes: constant for the resampler's life.
  std::size_t input_frames_next() const { return input_frames_; }
  // Output frames of every pass.
  std::size_t output_frames_max() const { return output_frames_; }
  // Output delay of the filter in output frames.
  std::size_t output_delay() const { return output_delay_; }

  // One pass over exactly input_frames_next() frames (more are ignored). Returns the frames
  // written to `output`.
  Result<std::size_t> process(std::span<const float> input, std::span<float> output);

 private:
  struct Impl;
  FftResampler(std::unique_ptr<Impl> impl, std::size_t input_frames, std::size_t output_frames,
               std::size_t output_delay);
  std::unique_ptr<Impl> impl_;
  std::size_t input_frames_;
  std::size_t output_frames_;
  std::size_t output_delay_;
};

}  // namespace desktop::audio
