#pragma once

#include "audio/music_source.hpp"
#include "devices/device_entry.hpp"
#include "devices/vendor_activities.hpp"
#include "protocol/light_type.hpp"
#include "runtime/async_mutex.hpp"
#include "screen/screen_source.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace qv {

// The two live light sources, made by whoever composes the service.
struct LightSources {
    std::shared_ptr<audio::MusicSource> music;
    std::shared_ptr<screen::ScreenSource> screen;
};

// Which keyboards follow the music and which the screen, and one sender task per
// keyboard that brings it each newest value. A source runs while a keyboard follows it.
class LightModes : public std::enable_shared_from_this<LightModes> {
public:
    LightModes(rt::Runtime& runtime, LightSources sources, std::shared_ptr<VendorActivities> activities)
        : runtime_(runtime), sources_(std::move(sources)), activities_(std::move(activities)) {}

    // Puts a keyboard into a mode. Does nothing for boot and vendor entries.
    asio::awaitable<void> apply(DeviceEntryPtr entry, LightType type);
    // The keyboard leaves both modes (it is gone).
    asio::awaitable<void> forget(DeviceEntryPtr entry);

private:
    enum class Stream { Music, Screen };
    // Music levels and screen colours alike: newest value only.
    using Values = rt::Latest<std::vector<std::uint8_t>>::Receiver;
    struct Follower {
        DeviceEntryPtr entry;
        rt::TaskHandle sender;
    };
    std::vector<Follower>& followers(Stream stream) { return stream == Stream::Music ? music_ : screen_; }

    void join(Stream stream, const DeviceEntryPtr& entry, Values values);
    void leave(Stream stream, const DeviceEntry& entry);
    bool follows(Stream stream, const DeviceEntry* entry);
    static asio::awaitable<void> send_values(std::shared_ptr<LightModes> self, Stream stream, Values values,
                                             DeviceEntryPtr entry);

    rt::Runtime& runtime_;
    LightSources sources_;
    std::shared_ptr<VendorActivities> activities_;
    rt::AsyncMutex control_;  // orders the sources' starts and stops as the changes came
    std::mutex lock_;         // guards the two lists
    std::vector<Follower> music_;
    std::vector<Follower> screen_;
};

}  // namespace qv
