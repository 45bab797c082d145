/*
 * Turns captured audio into per-band levels from 0 to 6. SampleRing mixes interleaved frames into
 * a mono history, and copy_out yields that history oldest-first as one FFT block. SpectrumAnalyser
 * multiplies the block by a Hann window, runs an FFTW real FFT and returns the magnitudes of the
 * first kBands bins. BandPeaks keeps a decaying peak per band and rounds it to a level.
 */
#include "audio/band_levels.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace audio {

void SampleRing::push_frames(std::span<const float> interleaved, std::size_t channels) {
    if (channels == 0) return;
    const std::size_t frames = interleaved.size() / channels;  // a partial frame at the end is ignored
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        samples_[next_] = sum * 0.5f;  // 0.5 whatever the channel count: the mean of a stereo frame
        // Once full, the oldest sample is overwritten, so next_ is both the write position and the
        // oldest sample.
        next_ = (next_ + 1) % kRingCapacity;
    }
}

void SampleRing::copy_out(std::span<float, kRingCapacity> out) const {
    auto oldest = samples_.begin() + static_cast<std::ptrdiff_t>(next_);
    std::copy(oldest, samples_.end(), out.begin());
    // With a capacity of 8 and next_ at 3, out gets samples 3..7 then 0..2.
    std::copy(samples_.begin(), oldest, out.begin() + (samples_.end() - oldest));
}

namespace {
// One lock for all Plans, since creating and destroying plans both go through FFTW's planner.
std::mutex planner_lock;  // FFTW's planner is not thread-safe
}

struct SpectrumAnalyser::Plan {
    float* input = fftwf_alloc_real(kFftLength);
    fftwf_complex* output = fftwf_alloc_complex(kFftLength / 2 + 1);
    // Members initialise in declaration order, so the plan is made only after the input and output
    // buffers exist.
    fftwf_plan plan = [this] {
        std::lock_guard guard(planner_lock);
        return fftwf_plan_dft_r2c_1d(static_cast<int>(kFftLength), input, output, FFTW_ESTIMATE);
    }();
    std::array<float, kFftLength> window{};

    // A periodic Hann window: it divides by kFftLength rather than kFftLength - 1.
    Plan() {
        for (std::size_t i = 0; i < kFftLength; ++i)
            window[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                                static_cast<float>(kFftLength)));
    }
    ~Plan() {
        std::lock_guard guard(planner_lock);
        fftwf_destroy_plan(plan);
        fftwf_free(output);
        fftwf_free(input);
    }
};

SpectrumAnalyser::SpectrumAnalyser() : plan_(std::make_unique<Plan>()) {}
SpectrumAnalyser::~SpectrumAnalyser() = default;

rt::Result<std::array<float, kBands>> SpectrumAnalyser::band_magnitudes(std::span<const float, kFftLength> samples) {
    for (std::size_t i = 0; i < kFftLength; ++i) {
        // A non-finite sample returns before the FFT runs; the partly filled input is fully
        // rewritten on the next call.
        if (!std::isfinite(samples[i])) return rt::Error{"sample is not finite"};
        plan_->input[i] = plan_->window[i] * samples[i];
    }
    fftwf_execute(plan_->plan);
    std::array<float, kBands> magnitudes{};
    for (std::size_t k = 0; k < kBands; ++k) {
        const float re = plan_->output[k][0], im = plan_->output[k][1];
        // Bin 0 is the DC term. Dividing by kFftLength keeps magnitudes independent of the block
        // size.
        magnitudes[k] = std::sqrt(re * re + im * im) / static_cast<float>(kFftLength);
    }
    return magnitudes;
}

Levels BandPeaks::update(const std::array<float, kBands>& magnitudes) {
    Levels levels(kBands);
    for (std::size_t k = 0; k < kBands; ++k) {
        // Example: a magnitude of 0.01 gives an attack of 50 and a level of round(1.5) = 2. If the
        // next magnitude is 0, the peak decays to 42 and the level becomes round(1.26) = 1. Levels
        // from 6 up are capped at 6.
        const float attack = magnitudes[k] * 5000.0f;
        const auto decay = static_cast<float>(peaks_[k] * 0.84);
        peaks_[k] = std::max(attack, decay);
        const double level = std::round(peaks_[k] * 6.0 / 200.0);
        levels[k] = static_cast<std::uint8_t>(level >= 6.0 ? 6 : level);
    }
    return levels;
}

}  // namespace audio
