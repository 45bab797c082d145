#include "audio/music_source.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace audio {
namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

MusicSource::MusicSource(std::shared_ptr<AudioHost> host)
    : host_(std::move(host)),
      requests_(
          "qv-music", [this](Request& request) { handle(request); }, [this] { on_due(); }) {}

MusicSource::~MusicSource() {
    requests_.stop();
    capture_stream_.reset();  // before the ring its callback fills
}

void MusicSource::start() { requests_.post(Start{}); }
void MusicSource::stop() { requests_.post(Stop{}); }

bool MusicSource::running() {
    std::lock_guard lock(running_lock_);
    return running_;
}

void MusicSource::handle(Request& request) {
    std::visit(Overloaded{
                   [this](Start&) {
                       wanted_ = true;
                       if (capture_stream_) {
                           console::out(text::kCaptureRunning);
                           return;
                       }
                       if (retry_.retrying()) return;  // a retry is already due
                       if (!open_capture()) retry_later();
                   },
                   [this](Stop&) {
                       wanted_ = false;
                       retry_.reset();
                       release_capture();
                       requests_.set_deadline(std::nullopt);
                   },
                   [this](StreamFailed& failed) {
                       if (failed.stream != stream_generation_ || !capture_stream_) return;
                       console::out(text::kCaptureFailed + failed.why);
                       release_capture();
                       console::out(text::kCaptureStopped);
                       publish_silence_once();
                       // The server needs a moment after a device change, and may be gone.
                       retry_.reset();
                       if (wanted_) retry_later();
                   },
               },
               request);
}

// Either the next analysis of a running capture or the next attempt to open one.
void MusicSource::on_due() {
    if (capture_stream_) {
        spectrum_tick();
        requests_.set_deadline(ticks_.after_last());
        return;
    }
    if (!wanted_) return;
    if (open_capture()) return;  // it ends the back-off
    retry_later();
}

void MusicSource::retry_later() {
    publish_silence_once();
    if (!retry_.retrying()) console::out("music: no audio output to capture; trying again until there is one");
    requests_.set_deadline(retry_.next_attempt());
}

bool MusicSource::open_capture() {
    auto device = host_->default_output_device();
    if (!device) return false;
    auto configs = device->supported_output_configs();
    if (!configs) {
        console::out(text::kCaptureConfigFailed + configs.error().text);
        return false;
    }
    if (configs->empty()) {
        console::err(text::kNoCaptureConfig);
        return false;
    }
    const auto channels = configs->front().channels;
    const auto rate = configs->front().max_rate;
    console::out(text::kCaptureChannels + std::to_string(channels));
    const auto generation = ++stream_generation_;
    auto stream = device->open_loopback(
        channels, rate, [this, channels](std::span<const float> samples) { on_samples(samples, channels); },
        [this, generation](std::string why) {
            requests_.post(StreamFailed{generation, std::move(why)});
        });
    if (!stream) {
        console::err("capture stream: " + stream.error().text);
        return false;
    }
    if (auto played = (*stream)->play(); !played) {
        console::err("capture stream: " + played.error().text);
        return false;
    }
    console::out(text::kCaptureStarted);
    capture_stream_ = std::move(*stream);
    retry_.reset();
    silence_published_ = false;
    {
        std::lock_guard lock(running_lock_);
        running_ = true;
    }
    requests_.set_deadline(ticks_.first());
    return true;
}

// Releasing joins the capture's thread, so that no samples arrive afterwards; the ring
// starts silent for the next capture, which must not show this one's last sound.
void MusicSource::release_capture() {
    capture_stream_.reset();
    {
        std::lock_guard lock(ring_lock_);
        ring_ = SampleRing{};
    }
    std::lock_guard lock(running_lock_);
    running_ = false;
}

// Keyboards show nothing rather than a frozen spectrum while nothing is captured.
void MusicSource::publish_silence_once() {
    if (silence_published_) return;
    silence_published_ = true;
    {
        std::lock_guard lock(peaks_lock_);
        band_peaks_ = BandPeaks{};
    }
    levels_.send(Levels(kBands, 0));
}

void MusicSource::on_samples(std::span<const float> interleaved, std::size_t channels) {
    std::lock_guard lock(ring_lock_);  // one lock per buffer, no allocation
    ring_.push_frames(interleaved, channels);
}

void MusicSource::spectrum_tick() {
    std::array<float, kRingCapacity> samples;
    {
        std::lock_guard lock(ring_lock_);
        ring_.copy_out(samples);
    }
    std::lock_guard peaks_lock(peaks_lock_);
    auto magnitudes = analyser_.band_magnitudes(std::span<const float>(samples).last<kFftLength>());
    if (!magnitudes) return;  // a non-finite sample: nothing published this tick
    levels_.send(band_peaks_.update(*magnitudes));
}

}  // namespace audio
