#pragma once

// The music source's signal path, with no I/O: a ring of mono samples, the FFT
// analyser, and the smoothing of bands into bar heights.

#include "runtime/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace audio {

inline constexpr std::size_t kRingCapacity = 2048;
inline constexpr std::size_t kFftLength = 1024;
inline constexpr std::size_t kBands = 32;
using Levels = std::vector<std::uint8_t>;  // kBands entries, each 0..6 (empty before the first analysis)

// The newest mono samples. Created full of zeros; never allocates after creation.
class SampleRing {
public:
    // Down-mixes interleaved frames (sum of a frame's samples times 0.5) and pushes them.
    void push_frames(std::span<const float> interleaved, std::size_t channels);
    // All samples, oldest first.
    void copy_out(std::span<float, kRingCapacity> out) const;

private:
    std::array<float, kRingCapacity> samples_{};
    std::size_t next_ = 0;  // index of the oldest sample, where the next push goes
};

// A real FFT of kFftLength samples; one plan, made once.
class SpectrumAnalyser {
public:
    SpectrumAnalyser();
    ~SpectrumAnalyser();
    SpectrumAnalyser(const SpectrumAnalyser&) = delete;
    SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

    // Hann-windows the samples and returns the magnitude of bins 0..kBands-1, divided by
    // kFftLength. Fails when a sample is not finite.
    rt::Result<std::array<float, kBands>> band_magnitudes(std::span<const float, kFftLength> samples);

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

// Fast attack, exponential decay, quantised to 0..6.
class BandPeaks {
public:
    Levels update(const std::array<float, kBands>& magnitudes);

private:
    std::array<double, kBands> peaks_{};
};

}  // namespace audio
