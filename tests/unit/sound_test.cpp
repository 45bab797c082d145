#include "console_capture.hpp"
#include "audio/music_source.hpp"
#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

using namespace std::chrono_literals;
using audio::Levels;

namespace {

// Stereo frames of a sine on both channels.
std::vector<float> stereo_sine(double frequency, double rate, std::size_t frames, float amplitude = 1.0f) {
    std::vector<float> samples(2 * frames);
    for (std::size_t n = 0; n < frames; ++n)
        samples[2 * n] = samples[2 * n + 1] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    return samples;
}

// The published levels of a 1 kHz tone of amplitude 1.0 at 48 kHz.
const Levels kOneKilohertz = [] {
    Levels levels(32, 0);
    levels[19] = 1;
    levels[20] = levels[21] = levels[22] = 6;
    levels[23] = 3;
    levels[24] = 1;
    return levels;
}();

Levels analyse(audio::SampleRing& ring, audio::SpectrumAnalyser& analyser, audio::BandPeaks& peaks) {
    std::array<float, audio::kRingCapacity> samples;
    ring.copy_out(samples);
    auto magnitudes = analyser.band_magnitudes(std::span<const float>(samples).last<audio::kFftLength>());
    EXPECT_TRUE(magnitudes);
    return peaks.update(*magnitudes);
}

}  // namespace

TEST(Spectrum, OneKilohertzToneAndSilence) {
    audio::SampleRing ring;
    audio::SpectrumAnalyser analyser;
    audio::BandPeaks peaks;
    EXPECT_EQ(analyse(ring, analyser, peaks), Levels(32, 0));  // digital silence

    ring.push_frames(stereo_sine(1000, 48000, 2048), 2);
    EXPECT_EQ(analyse(ring, analyser, peaks), kOneKilohertz);
    EXPECT_EQ(analyse(ring, analyser, peaks), kOneKilohertz);  // every tick, once the ring holds only the tone
}

TEST(Spectrum, PeakDecaysToZeroOnTheFifteenthSilentTick) {
    audio::BandPeaks peaks;
    std::array<float, audio::kBands> loud{};
    loud[5] = 200.0f / 5000.0f;  // v = 200
    EXPECT_EQ(peaks.update(loud)[5], 6);
    const std::array<float, audio::kBands> silent{};
    for (int tick = 1; tick <= 14; ++tick) EXPECT_GE(peaks.update(silent)[5], 1) << "tick " << tick;
    EXPECT_EQ(peaks.update(silent)[5], 0);
}

TEST(Spectrum, DownMixIsHalfTheSumOfEachWholeFrame) {
    struct Case {
        std::size_t channels;
        std::vector<float> interleaved;
        std::vector<float> mono;  // the newest samples, oldest first
    };
    const Case cases[] = {
        {1, {1.0f, -2.0f}, {0.5f, -1.0f}},
        {2, {1.0f, 3.0f, -1.0f, -1.0f, 7.0f}, {2.0f, -1.0f}},  // the lone trailing sample is ignored
        {6, {1, 2, 3, 4, 5, 6}, {10.5f}},
    };
    for (const auto& c : cases) {
        audio::SampleRing ring;
        ring.push_frames(c.interleaved, c.channels);
        std::array<float, audio::kRingCapacity> out;
        ring.copy_out(out);
        std::vector<float> newest(out.end() - static_cast<std::ptrdiff_t>(c.mono.size()), out.end());
        EXPECT_EQ(newest, c.mono) << c.channels << " channels";
        EXPECT_EQ(out[out.size() - c.mono.size() - 1], 0.0f);
    }
}

TEST(Spectrum, NonFiniteSampleFailsTheAnalysisAndLeavesTheAnalyserUsable) {
    audio::SpectrumAnalyser analyser;
    std::array<float, audio::kFftLength> samples{};
    samples[100] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(analyser.band_magnitudes(samples));
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(analyser.band_magnitudes(samples));
    samples[100] = 0.0f;
    EXPECT_TRUE(analyser.band_magnitudes(samples));
}

// Against the PulseAudio server of the test script, with its null sink qv_test.
class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SERVER(shell("pactl info 2>/dev/null").find("Default Sink:") != std::string::npos, "QV_REQUIRE_PULSE",
                       "a PulseAudio server");
    }

    // Plays a 1 kHz tone of amplitude 1.0 on `sink` for `seconds`, in the background.
    void play_tone(const std::string& sink, int seconds) {
        auto path = std::filesystem::temp_directory_path() / ("tone_" + std::to_string(::getpid()) + ".raw");
        auto samples = stereo_sine(1000, 48000, 48000 * static_cast<std::size_t>(seconds));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                    static_cast<std::streamsize>(samples.size() * sizeof(float)));
        std::system(("pacat --raw --format=float32le --rate=48000 --channels=2 --device=" + sink + " '" +
                     path.string() + "' >/dev/null 2>&1 &")
                        .c_str());
    }

    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }
};

TEST_F(PulseCapture, ToneOnTheDefaultOutputIsPublishedAsItsSpectrum) {
    ConsoleCapture console;
    audio::MusicSource sound(audio::make_pulse_host());
    auto levels = sound.subscribe();
    EXPECT_TRUE(levels.borrow().empty());  // nothing published before a start

    sound.start();
    ASSERT_TRUE(sound.running());
    sound.start();
    play_tone("qv_test", 3);
    EXPECT_TRUE(eventually([&] { return levels.borrow() == kOneKilohertz; }, 2500ms));
    sound.stop();
    EXPECT_FALSE(sound.running());

    const auto text = console.text();
    EXPECT_NE(text.find("!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  2\nCPAL START\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STREAM IS NOT NULLLLL\n"), std::string::npos) << text;
}

TEST_F(PulseCapture, RemovingTheCapturedSinkRestartsOnTheNewDefault) {
    auto module = shell("pactl load-module module-null-sink sink_name=qv_doomed rate=48000 channels=2 format=float32le");
    ASSERT_FALSE(module.empty());
    shell("pactl set-default-sink qv_doomed");
    ConsoleCapture console;
    audio::MusicSource sound(audio::make_pulse_host());
    sound.start();
    ASSERT_NE(console.text().find("CPAL START"), std::string::npos);

    shell("pactl unload-module " + module);
    shell("pactl set-default-sink qv_test");
    const auto restarted = [&] {
        auto text = console.text();
        auto stop = text.find("CPAL STOP\n");
        return text.find("err____________ : ") != std::string::npos && stop != std::string::npos &&
               text.find("CPAL START\n", stop) != std::string::npos;
    };
    EXPECT_TRUE(eventually(restarted, 4s)) << console.text();
    EXPECT_TRUE(sound.running());

    play_tone("qv_test", 2);  // the new capture is on qv_test
    auto levels = sound.subscribe();
    EXPECT_TRUE(eventually([&] { return levels.borrow() == kOneKilohertz; }, 2500ms));
    sound.stop();
}
