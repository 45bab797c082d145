#pragma once

#include "audio/audio_capture.hpp"
#include "audio/band_levels.hpp"
#include "runtime/latest.hpp"

#include <memory>
#include <mutex>
#include <thread>

namespace audio {

// The music source: captures what the default output device plays and publishes 32
// bar heights (0..6) every 30 ms while running.
class MusicSource {
public:
    explicit MusicSource(std::shared_ptr<AudioHost> host);
    ~MusicSource();

    // Starts the loopback capture unless one runs; blocks while the device opens.
    void start();
    // Ends the capture and pauses the analysis; the last levels stay published.
    void stop();
    rt::Latest<Levels>::Receiver subscribe() const { return levels_rx_; }

    // One analysis of the newest samples (what the worker does every 30 ms).
    void spectrum_tick();
    bool running();

private:
    MusicSource(std::shared_ptr<AudioHost> host, std::pair<rt::Latest<Levels>::Sender, rt::Latest<Levels>::Receiver> channel);
    void on_samples(std::span<const float> interleaved, std::size_t channels);
    void on_stream_error(const std::string& why);
    void spectrum_worker(std::stop_token stop);

    std::shared_ptr<AudioHost> host_;
    // One lock per field. Nesting: capture_stream_lock_ -> running_lock_ (stream errors);
    // sample_rate_lock_ -> peaks_lock_ (ticks). The ring's lock is never held with another.
    std::mutex ring_lock_;
    SampleRing ring_;
    std::mutex capture_stream_lock_;
    std::unique_ptr<CaptureStream> capture_stream_;
    std::mutex sample_rate_lock_;
    std::uint32_t sample_rate_ = 0;
    std::mutex peaks_lock_;
    BandPeaks band_peaks_;
    SpectrumAnalyser analyser_;  // used under peaks_lock_
    std::mutex running_lock_;
    bool running_ = false;
    rt::Latest<Levels>::Sender levels_tx_;
    rt::Latest<Levels>::Receiver levels_rx_;
    std::jthread worker_;
};

}  // namespace audio
