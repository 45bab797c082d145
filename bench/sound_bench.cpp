// The music source's hot paths: one analysis tick, and the down-mix of one 10 ms buffer.

#include "audio/band_levels.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

std::vector<float> stereo_noise(std::size_t frames) {
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i * i)));
    return samples;
}

// What the worker does every 30 ms: copy the ring out, window, FFT, smooth, quantise.
void SpectrumTick(benchmark::State& state) {
    audio::SampleRing ring;
    ring.push_frames(stereo_noise(2048), 2);
    audio::SpectrumAnalyser analyser;
    audio::BandPeaks peaks;
    for (auto _ : state) {
        std::array<float, audio::kRingCapacity> samples;
        ring.copy_out(samples);
        auto magnitudes = analyser.band_magnitudes(std::span<const float>(samples).last<audio::kFftLength>());
        benchmark::DoNotOptimize(peaks.update(*magnitudes));
    }
}
BENCHMARK(SpectrumTick);

// One 10 ms buffer of stereo at 48 kHz into the ring.
void OnSamplesTenMilliseconds(benchmark::State& state) {
    audio::SampleRing ring;
    const auto buffer = stereo_noise(480);
    for (auto _ : state) {
        ring.push_frames(buffer, 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(OnSamplesTenMilliseconds);

}  // namespace
