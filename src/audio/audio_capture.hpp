#pragma once

// The platform's audio capture, as the music source needs it: the default output
// device, its configurations, and a loopback capture of what it plays.

#include "runtime/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio {

struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
};

// Called on the capture's own thread.
using SamplesCallback = std::function<void(std::span<const float> interleaved)>;
// Called once, when the stream fails, on the capture's own thread: it must not release the
// stream (releasing waits for that thread).
using StreamErrorCallback = std::function<void(std::string text)>;

// Capturing while it exists; dropping it stops the capture.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual rt::Result<void> play() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual rt::Result<std::vector<ConfigRange>> supported_output_configs() = 0;
    // 32-bit float samples, interleaved.
    virtual rt::Result<std::unique_ptr<CaptureStream>> open_loopback(std::uint16_t channels, std::uint32_t rate,
                                                                     SamplesCallback on_samples,
                                                                     StreamErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Nothing when there is no default output device (or no audio server).
    virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

// PulseAudio's client library; serves PipeWire's PulseAudio server too.
std::shared_ptr<AudioHost> make_pulse_host();

}  // namespace audio
