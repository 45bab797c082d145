/*
 * Captures the default output device's sound through a loopback stream and publishes per-band peak
 * levels. The stream callback pushes interleaved samples into a ring under its own lock. A worker
 * thread wakes every 30 ms and, while running, analyses the latest kFftLength samples into band
 * magnitudes. Those pass through the peak tracker onto a latest-value channel. start and stop open
 * and release the stream. on_stream_error drops a failed stream and starts a new one.
 */
#include "qv_sound/qv_sound.hpp"

#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace qv_sound {

SoundState::SoundState(std::shared_ptr<AudioHost> host) : SoundState(std::move(host), rt::Latest<Levels>::make({})) {}

SoundState::SoundState(std::shared_ptr<AudioHost> host,
                       std::pair<rt::Latest<Levels>::Sender, rt::Latest<Levels>::Receiver> channel)
    : host_(std::move(host)), levels_tx_(std::move(channel.first)), levels_rx_(std::move(channel.second)) {
    worker_ = std::jthread([this](std::stop_token stop) { spectrum_worker(stop); });
}

SoundState::~SoundState() {
    worker_ = {};  // joins the worker first
    std::lock_guard lock(capture_stream_lock_);
    capture_stream_.reset();
}

void SoundState::start() {
    {
        std::lock_guard lock(capture_stream_lock_);
        // A second start while a stream exists is a no-op.
        if (capture_stream_) {
            console::out("STREAM IS NOT NULLLLL");
            return;
        }
    }
    auto device = host_->default_output_device();
    if (!device) return;
    auto configs = device->supported_output_configs();
    if (!configs) {
        console::out("capl support config s errr " + configs.error().text);
        return;
    }
    if (configs->empty()) {
        console::err("no supported config?!");
        return;
    }
    // Only the first supported configuration is used: its channel count and its highest rate.
    const auto channels = configs->front().channels;
    const auto rate = configs->front().max_rate;
    console::out("!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  " + std::to_string(channels));
    {
        // The rate is stored before the stream opens, so the analysis can read it as soon as
        // samples arrive.
        std::lock_guard lock(sample_rate_lock_);
        sample_rate_ = rate;
    }
    auto stream = device->open_loopback(
        channels, rate, [this, channels](std::span<const float> samples) { on_samples(samples, channels); },
        [this](std::string text) { on_stream_error(text); });
    if (!stream) {
        console::err("capture stream: " + stream.error().text);
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        console::err("capture stream: " + played.error().text);
        return;
    }
    console::out("CPAL START");
    // The new stream is swapped in under the lock. Any stream it replaces is destroyed only when
    // the function returns, after both locks are gone.
    std::unique_ptr<CaptureStream> replaced;
    {
        std::lock_guard lock(capture_stream_lock_);
        replaced = std::exchange(capture_stream_, std::move(*stream));
    }
    std::lock_guard lock(running_lock_);
    running_ = true;
}

void SoundState::stop() {
    std::unique_ptr<CaptureStream> released;
    {
        std::lock_guard lock(capture_stream_lock_);
        // The stream is taken out under the lock and destroyed outside it, so capture_stream_lock_
        // is not held while the stream shuts down.
        released = std::move(capture_stream_);
    }
    released.reset();
    std::lock_guard lock(running_lock_);
    running_ = false;
}

bool SoundState::running() {
    std::lock_guard lock(running_lock_);
    return running_;
}

void SoundState::on_samples(std::span<const float> interleaved, std::size_t channels) {
    std::lock_guard lock(ring_lock_);  // one lock per buffer, no allocation
    ring_.push_frames(interleaved, channels);
}

// Runs on a thread of its own (not the failed stream's), so that releasing the failed
// stream here does not wait for itself.
void SoundState::on_stream_error(const std::string& text) {
    console::out("err____________ : " + text);
    std::unique_ptr<CaptureStream> failed;
    {
        std::lock_guard stream_lock(capture_stream_lock_);
        // The failed stream is moved out first, so the following start sees no stream and opens a
        // new one.
        failed = std::move(capture_stream_);
        {
            std::lock_guard lock(running_lock_);
            running_ = true;
        }
        console::out("CPAL STOP");
        std::this_thread::sleep_for(1s);
    }
    start();
    // The failed stream is released only after the replacement has been started.
    failed.reset();
}

void SoundState::spectrum_tick() {
    std::array<float, kRingCapacity> samples;
    {
        // Samples are copied out under the ring lock, so the audio callback is blocked only for
        // the copy, not for the analysis.
        std::lock_guard lock(ring_lock_);
        ring_.copy_out(samples);
    }
    std::lock_guard rate_lock(sample_rate_lock_);
    std::lock_guard peaks_lock(peaks_lock_);
    // Only the newest kFftLength samples of the copied ring are analysed.
    auto magnitudes = analyser_.band_magnitudes(std::span<const float>(samples).last<kFftLength>());
    if (!magnitudes) return;  // a non-finite sample: nothing published this tick
    (void)levels_tx_.send(band_peaks_.update(*magnitudes));
}

void SoundState::spectrum_worker(std::stop_token stop) {
    // Ticks happen every 30 ms until stop is requested, and are skipped while running() is false.
    while (rt::sleep_or_stop(30ms, stop))
        if (running()) spectrum_tick();
}

SoundState& sound_state() {
    // Built on first use with the PulseAudio host; its worker starts then.
    static SoundState state(make_pulse_host());
    return state;
}

}  // namespace qv_sound
