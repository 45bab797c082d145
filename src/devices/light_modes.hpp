#pragma once

#include "audio/music_source.hpp"
#include "keyboard/interface_owner.hpp"
#include "protocol/light_type.hpp"
#include "screen/screen_source.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace qv {

// The two live light sources, made by whoever composes the service.
struct LightSources {
    std::shared_ptr<audio::MusicSource> music;
    std::shared_ptr<screen::ScreenSource> screen;
};

// Which keyboards follow the music and which the screen. The bookkeeping belongs to the
// device manager's thread; it never waits on a source: a source carries out its starts and
// stops on its own thread, in the order they were asked for, and a screen start whose
// display server takes its time holds up only the mode of the keyboard that asked.
class LightModes {
public:
    using Keyboard = std::shared_ptr<InterfaceOwner>;
    // Runs a step on the manager's thread again (for the screen source's answer).
    using Post = std::function<void(std::function<void()>)>;

    LightModes(LightSources sources, Post post) : sources_(std::move(sources)), post_(std::move(post)) {}

    // Puts a keyboard into a mode: prints it, leaves the other stream, starts the source.
    void apply(const Keyboard& keyboard, LightType type);
    // The keyboard leaves both modes (it is gone).
    void forget(const Keyboard& keyboard);
    // Some keyboard follows a source, or waits for the screen to start.
    bool any() const { return !music_.empty() || !screen_.empty() || !screen_pending_.empty(); }

private:
    enum class Stream { Music, Screen };
    std::set<Keyboard>& followers(Stream stream) { return stream == Stream::Music ? music_ : screen_; }
    void join(Stream stream, const Keyboard& keyboard);
    void leave(Stream stream, const Keyboard& keyboard);
    void screen_listed(const Keyboard& keyboard, std::uint64_t request, bool listed);
    void stop_screen_if_unfollowed();

    LightSources sources_;
    Post post_;
    std::set<Keyboard> music_;
    std::set<Keyboard> screen_;
    std::map<Keyboard, std::uint64_t> screen_pending_;  // keyboards whose screen start waits for the displays
    std::uint64_t screen_requests_ = 0;
};

}  // namespace qv
