#pragma once

#include "audio/audio_capture.hpp"
#include "audio/band_levels.hpp"
#include "runtime/latest.hpp"
#include "runtime/worker.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace audio {

// The music source: captures what the default output device plays and publishes 32
// bar heights (0..6) every 30 ms while running. Its own thread (qv-music) opens and
// releases the capture and analyses; it sleeps while the source is stopped.
class MusicSource {
public:
    explicit MusicSource(std::shared_ptr<AudioHost> host);
    ~MusicSource();

    // Asks for the loopback capture (unless one runs) and returns at once. While there is no
    // output to capture (no audio server, no default output) the source retries with
    // back-off, and the keyboards get all-zero levels once.
    void start();
    // Asks for the capture's end and returns at once; the last levels stay published.
    void stop();
    // Blocks until the requests made so far have been carried out (for tests and tools).
    void settle() { requests_.settle(); }
    // The levels, newest only.
    const rt::Latest<Levels>& levels() const { return levels_; }

    // One analysis of the newest samples (what the source does every 30 ms while capturing).
    void spectrum_tick();
    // A capture is running.
    bool running();

private:
    struct Start {};
    struct Stop {};
    struct StreamFailed {
        std::uint64_t stream;  // which capture failed: one released since is no news
        std::string why;
    };
    using Request = std::variant<Start, Stop, StreamFailed>;

    void handle(Request& request);
    void on_due();
    // Opens the capture of the default output; false when there is nothing to capture now.
    bool open_capture();
    void release_capture();
    void retry_later();
    void publish_silence_once();
    void on_samples(std::span<const float> interleaved, std::size_t channels);

    std::shared_ptr<AudioHost> host_;
    // Used on the source's thread only.
    std::unique_ptr<CaptureStream> capture_stream_;
    std::uint64_t stream_generation_ = 0;
    bool wanted_ = false;                                                         // started and not stopped since
    rt::Backoff retry_{std::chrono::milliseconds(250), std::chrono::seconds(4)};  // while there is nothing to capture
    bool silence_published_ = false;
    rt::Ticks ticks_{std::chrono::milliseconds(30)};  // of the analysis, while capturing

    std::mutex ring_lock_;  // guards ring_: filled on the capture's thread, read by ticks
    SampleRing ring_;
    std::mutex peaks_lock_;  // guards band_peaks_ and analyser_: ticks may come from tests and tools too
    BandPeaks band_peaks_;
    SpectrumAnalyser analyser_;
    std::mutex running_lock_;  // guards running_
    bool running_ = false;
    rt::Latest<Levels> levels_;
    rt::Worker<Request> requests_;  // last: stopped first, before what its handlers use
};

}  // namespace audio
