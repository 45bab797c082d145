/*
 * Tests the audio path from samples to published spectrum levels, first in memory and then against
 * a running PulseAudio-compatible server. The in-memory tests push interleaved samples into a
 * SampleRing and copy its window out. The newest kFftLength samples then go through
 * SpectrumAnalyser to band magnitudes, and through BandPeaks to the 32 published levels. The
 * server tests play tones with pacat in child processes, start a MusicSource, and watch its Latest
 * levels and the console. They also cover a change of the default output and a restart of the
 * server.
 */
#include "audio/music_source.hpp"
#include "console_capture.hpp"
#include "test_servers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

using namespace std::chrono_literals;
using audio::Levels;

namespace {

// Stereo frames of a sine on both channels.
std::vector<float> stereo_sine(double frequency, double rate, std::size_t frames, float amplitude = 1.0f) {
    // Interleaved left and right, so 2 x frames floats. Both channels get amplitude x sin(2 pi f n
    // / rate).
    std::vector<float> samples(2 * frames);
    for (std::size_t n = 0; n < frames; ++n)
        samples[2 * n] = samples[2 * n + 1] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    return samples;
}

// The published levels of a 1 kHz tone of amplitude 1.0 at 48 kHz.
const Levels kOneKilohertz = [] {
    // Bands 19 to 24 are the only non-zero levels, with a peak of 6 in bands 20 to 22.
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
    // Only the newest kFftLength samples of the ring's copy go to the analyser.
    auto magnitudes = analyser.band_magnitudes(std::span<const float>(samples).last<audio::kFftLength>());
    EXPECT_TRUE(magnitudes);
    // Peaks carry state between calls, so the same BandPeaks must be reused across ticks.
    return peaks.update(*magnitudes);
}

}  // namespace

TEST(Spectrum, OneKilohertzToneAndSilence) {
    audio::SampleRing ring;
    audio::SpectrumAnalyser analyser;
    audio::BandPeaks peaks;
    // A fresh ring holds all zeros, so the first analysis is silence.
    EXPECT_EQ(analyse(ring, analyser, peaks), Levels(32, 0));  // digital silence

    // 2048 stereo frames at 48 kHz, about 43 ms of a 1 kHz tone.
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
    // Worked cases. One channel halves each sample. For stereo, 1 and 3 give 2, -1 and -1 give -1,
    // and the 7 with no partner is dropped. Six channels 1 to 6 sum to 21, giving 10.5.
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
        // The slot just before the newest samples still holds the ring's initial zero, so nothing
        // extra was written.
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
    // Sample 100 is zero again. After refusing the infinity and the NaN, the same analyser must
    // accept a finite window.
    EXPECT_TRUE(analyser.band_magnitudes(samples));
}

// Against the audio server of the test script (PulseAudio, or PipeWire's PulseAudio
// server), with its null sink qv_test as the default output.
class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Needs a server whose pactl info shows a default sink.
        REQUIRE_SERVER(shell("pactl info 2>/dev/null").find("Default Sink:") != std::string::npos, "QV_REQUIRE_PULSE",
                       "a PulseAudio server");
    }

    void TearDown() override {
        // Ends each tone player still running and reaps it with waitpid before its raw file is
        // deleted.
        for (pid_t player : players_) {
            kill(player, SIGTERM);
            waitpid(player, nullptr, 0);
        }
        // Cleared so the fixture's own teardown finds nothing left to end, even after a test that
        // already called TearDown.
        players_.clear();
        for (const auto& tone : tones_) std::filesystem::remove(tone);
        tones_.clear();
    }

    // Plays a 1 kHz tone of amplitude 1.0 on `sink` for `seconds`, in the background.
    void play_tone(const std::string& sink, int seconds) {
        // The file name carries the process id and the number of tones so far, so tones of one
        // run, and of other test processes, get different files.
        auto path = std::filesystem::temp_directory_path() /
                    ("tone_" + std::to_string(::getpid()) + "_" + std::to_string(tones_.size()) + ".raw");
        auto samples = stereo_sine(1000, 48000, 48000 * static_cast<std::size_t>(seconds));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        // The child sends pacat's output and errors to /dev/null. It plays the raw file in the
        // format stereo_sine produced: 32-bit float little-endian, 48 kHz, two channels.
        const pid_t player = fork();
        if (player == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            const std::string device = "--device=" + sink;
            execlp("pacat", "pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", device.c_str(),
                   path.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit leaves the child without running the test
            // process's exit handlers.
            _exit(127);
        }
        players_.push_back(player);
        tones_.push_back(path);
    }

    // The console shows a failed capture, its stop and a new start after it.
    // PipeWire's session manager applies a new default a moment after pactl returns.
    static bool set_default_sink(const std::string& name) {
        shell("pactl set-default-sink " + name);
        // Waits until the server reports the new default, followed by pactl's newline.
        return eventually([&] { return shell("pactl get-default-sink") == name + "\n"; }, 5s);
    }

    static bool restarted(ConsoleCapture& console) {
        auto text = console.text();
        auto stop = text.find("CPAL STOP\n");
        // A capture error, a stop, and a start after that stop must all appear.
        return text.find("err____________ : ") != std::string::npos && stop != std::string::npos &&
               text.find("CPAL START\n", stop) != std::string::npos;
    }

    std::vector<pid_t> players_;
    std::vector<std::filesystem::path> tones_;
};

TEST_F(PulseCapture, ToneOnTheDefaultOutputIsPublishedAsItsSpectrum) {
    ConsoleCapture console;
    audio::MusicSource sound(audio::make_pulse_host());
    auto& levels = sound.levels();
    EXPECT_TRUE(levels.newest().empty());  // nothing published before a start

    sound.start();
    sound.settle();
    ASSERT_TRUE(sound.running());
    // The tone is played after a second start on a source already running, and the capture must
    // still publish it.
    sound.start();
    play_tone("qv_test", 3);
    EXPECT_TRUE(eventually([&] { return levels.newest() == kOneKilohertz; }, 2500ms));
    sound.stop();
    sound.settle();
    EXPECT_FALSE(sound.running());

    const auto text = console.text();
    // The channel count line must come directly before CPAL START.
    EXPECT_NE(text.find("!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  2\nCPAL START\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("STREAM IS NOT NULLLLL\n"), std::string::npos) << text;
}

// The capture follows the default output: when another output becomes the default, and
// when the captured output goes away (and the server names another default).
TEST_F(PulseCapture, CaptureMovesToTheNewDefaultOutput) {
    struct Case {
        const char* what;
        bool remove_the_captured_output;
    };
    for (const Case c : {Case{"the default output changes", false}, Case{"the captured output is removed", true}}) {
        SCOPED_TRACE(c.what);
        // Loads a second null sink, qv_other, in the same format. It keeps the module index that
        // pactl prints, minus newlines, to unload the sink later.
        auto module =
            shell("pactl load-module module-null-sink sink_name=qv_other rate=48000 channels=2 format=float32le");
        ASSERT_FALSE(module.empty());
        while (!module.empty() && module.back() == '\n') module.pop_back();
        // In the removal case the capture must begin on qv_other. Otherwise it begins on qv_test,
        // and qv_other becomes the default afterwards.
        ASSERT_TRUE(set_default_sink(c.remove_the_captured_output ? "qv_other" : "qv_test"));
        ConsoleCapture console;
        audio::MusicSource sound(audio::make_pulse_host());
        sound.start();
        sound.settle();
        ASSERT_NE(console.text().find("CPAL START"), std::string::npos);

        if (c.remove_the_captured_output) {
            shell("pactl unload-module " + module);
            EXPECT_TRUE(set_default_sink("qv_test"));
        } else {
            EXPECT_TRUE(set_default_sink("qv_other"));
        }
        // Either way, the source must log an error, stop and start again by itself, and stay
        // running.
        EXPECT_TRUE(eventually([&] { return restarted(console); }, 8s)) << console.text();
        EXPECT_TRUE(sound.running());

        const std::string now_captured = c.remove_the_captured_output ? "qv_test" : "qv_other";
        play_tone(now_captured, 2);
        auto& levels = sound.levels();
        EXPECT_TRUE(eventually([&] { return levels.newest() == kOneKilohertz; }, 2500ms));
        sound.stop();
        sound.settle();
        // In the removal case the module is already unloaded.
        if (!c.remove_the_captured_output) shell("pactl unload-module " + module);
        EXPECT_TRUE(set_default_sink("qv_test"));
        // Ends the players and deletes the tone files before the next case, which loads qv_other
        // anew.
        TearDown();
    }
}

// The audio server goes away under a running capture and comes back: the keyboards get
// silence once (not the last spectrum again and again), and the capture comes back by
// itself.
TEST_F(PulseCapture, AudioServerRestartGivesSilenceOnceThenTheCaptureAgain) {
    const char* servers = std::getenv("QV_TEST_SERVERS");
    if (!servers) GTEST_SKIP() << "needs scripts/test-servers to restart the audio server";
    ConsoleCapture console;
    std::atomic<int> publications = 0;
    audio::MusicSource sound(audio::make_pulse_host());
    auto& levels = sound.levels();
    // Counts each publication through a watch, so a publication after the server stopped can be
    // detected.
    auto counting = levels.watch([&] { ++publications; });
    sound.start();
    play_tone("qv_test", 10);
    ASSERT_TRUE(eventually([&] { return levels.newest() == kOneKilohertz; }, 2500ms));

    shell(std::string(servers) + " stop audio");
    // Within 2 s of the stop, the keyboards must get all-zero levels.
    EXPECT_TRUE(eventually([&] { return levels.newest() == Levels(32, 0); }, 2s)) << console.text();
    std::this_thread::sleep_for(300ms);  // the last frames in flight
    // The count is taken once in-flight frames have settled, then held for a second. No more
    // publications may follow.
    const int after_silence = publications;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(publications, after_silence) << "published while there was nothing to capture";
    EXPECT_FALSE(sound.running());

    shell(std::string(servers) + " start audio");
    // Once the server is back, the capture must restart without a new start call.
    EXPECT_TRUE(eventually([&] { return restarted(console) && sound.running(); }, 8s)) << console.text();
    play_tone("qv_test", 3);
    EXPECT_TRUE(eventually([&] { return levels.newest() == kOneKilohertz; }, 2500ms));
    sound.stop();
}
