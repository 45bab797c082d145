#include "audio/music_source.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace audio {

MusicSource::MusicSource(std::shared_ptr<AudioHost> host) : MusicSource(std::move(host), rt::Latest<Levels>::make({})) {}

MusicSource::MusicSource(std::shared_ptr<AudioHost> host,
                       std::pair<rt::Latest<Levels>::Sender, rt::Latest<Levels>::Receiver> channel)
    : host_(std::move(host)), levels_tx_(std::move(channel.first)), levels_rx_(std::move(channel.second)) {
    worker_ = std::jthread([this](std::stop_token stop) { spectrum_worker(stop); });
}

MusicSource::~MusicSource() {
    worker_ = {};  // joins the worker first
    std::lock_guard lock(capture_stream_lock_);
    capture_stream_.reset();
}

void MusicSource::start() {
    {
        std::lock_guard lock(capture_stream_lock_);
        if (capture_stream_) {
            console::out(text::kCaptureRunning);
            return;
        }
    }
    auto device = host_->default_output_device();
    if (!device) return;
    auto configs = device->supported_output_configs();
    if (!configs) {
        console::out(text::kCaptureConfigFailed + configs.error().text);
        return;
    }
    if (configs->empty()) {
        console::err(text::kNoCaptureConfig);
        return;
    }
    const auto channels = configs->front().channels;
    const auto rate = configs->front().max_rate;
    console::out(text::kCaptureChannels + std::to_string(channels));
    {
        std::lock_guard lock(sample_rate_lock_);
        sample_rate_ = rate;
    }
    auto stream = device->open_loopback(
        channels, rate, [this, channels](std::span<const float> samples) { on_samples(samples, channels); },
        [this](std::string why) { on_stream_error(why); });
    if (!stream) {
        console::err("capture stream: " + stream.error().text);
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        console::err("capture stream: " + played.error().text);
        return;
    }
    console::out(text::kCaptureStarted);
    std::unique_ptr<CaptureStream> replaced;
    {
        std::lock_guard lock(capture_stream_lock_);
        replaced = std::exchange(capture_stream_, std::move(*stream));
    }
    std::lock_guard lock(running_lock_);
    running_ = true;
}

void MusicSource::stop() {
    std::unique_ptr<CaptureStream> released;
    {
        std::lock_guard lock(capture_stream_lock_);
        released = std::move(capture_stream_);
    }
    released.reset();
    std::lock_guard lock(running_lock_);
    running_ = false;
}

bool MusicSource::running() {
    std::lock_guard lock(running_lock_);
    return running_;
}

void MusicSource::on_samples(std::span<const float> interleaved, std::size_t channels) {
    std::lock_guard lock(ring_lock_);  // one lock per buffer, no allocation
    ring_.push_frames(interleaved, channels);
}

// Runs on a thread of its own (not the failed stream's), so that releasing the failed
// stream here does not wait for itself.
void MusicSource::on_stream_error(const std::string& why) {
    console::out(text::kCaptureFailed + why);
    std::unique_ptr<CaptureStream> failed;
    {
        std::lock_guard stream_lock(capture_stream_lock_);
        failed = std::move(capture_stream_);
        {
            std::lock_guard lock(running_lock_);
            running_ = true;
        }
        console::out(text::kCaptureStopped);
        std::this_thread::sleep_for(1s);
    }
    start();
    failed.reset();
}

void MusicSource::spectrum_tick() {
    std::array<float, kRingCapacity> samples;
    {
        std::lock_guard lock(ring_lock_);
        ring_.copy_out(samples);
    }
    std::lock_guard rate_lock(sample_rate_lock_);
    std::lock_guard peaks_lock(peaks_lock_);
    auto magnitudes = analyser_.band_magnitudes(std::span<const float>(samples).last<kFftLength>());
    if (!magnitudes) return;  // a non-finite sample: nothing published this tick
    (void)levels_tx_.send(band_peaks_.update(*magnitudes));
}

void MusicSource::spectrum_worker(std::stop_token stop) {
    while (rt::sleep_or_stop(30ms, stop))
        if (running()) spectrum_tick();
}

}  // namespace audio
