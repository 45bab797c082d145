#include "devices/light_modes.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace qv {

void LightModes::apply(const Keyboard& keyboard, LightType type) {
    console::out(text::kLightType + light_type_name(type));
    switch (type.kind) {
        case LightType::Kind::Music1: break;
        case LightType::Kind::Music2:
            leave(Stream::Screen, keyboard);
            sources_.music->start();
            join(Stream::Music, keyboard);
            break;
        case LightType::Kind::Screen: {
            leave(Stream::Music, keyboard);
            // The screen source lists the displays on its own thread; the keyboard joins when
            // it answers, unless a later change for this keyboard came first.
            const auto request = ++screen_requests_;
            screen_pending_[keyboard] = request;
            std::weak_ptr<InterfaceOwner> weak = keyboard;
            sources_.screen->start_at(type.display, [post = post_, this, weak, request](bool listed) {
                post([this, weak, request, listed] {
                    if (auto keyboard = weak.lock()) screen_listed(keyboard, request, listed);
                });
            });
            break;
        }
        case LightType::Kind::Other:
            leave(Stream::Music, keyboard);
            leave(Stream::Screen, keyboard);
            break;
    }
}

void LightModes::forget(const Keyboard& keyboard) {
    leave(Stream::Screen, keyboard);
    leave(Stream::Music, keyboard);
}

void LightModes::join(Stream stream, const Keyboard& keyboard) {
    if (!followers(stream).insert(keyboard).second) return;  // one follow per keyboard and stream
    if (stream == Stream::Music)
        keyboard->follow(LightStream::Music, sources_.music->levels());
    else
        keyboard->follow(LightStream::Screen, sources_.screen->colours());
}

// A source nobody follows is stopped, also when the keyboard was not following it.
void LightModes::leave(Stream stream, const Keyboard& keyboard) {
    if (followers(stream).erase(keyboard)) keyboard->unfollow();
    if (stream == Stream::Music) {
        if (music_.empty()) sources_.music->stop();
        return;
    }
    screen_pending_.erase(keyboard);
    stop_screen_if_unfollowed();
}

void LightModes::screen_listed(const Keyboard& keyboard, std::uint64_t request, bool listed) {
    auto pending = screen_pending_.find(keyboard);
    if (pending == screen_pending_.end() || pending->second != request) return;  // superseded
    screen_pending_.erase(pending);
    if (listed)
        join(Stream::Screen, keyboard);
    else
        stop_screen_if_unfollowed();
}

// Keyboards still waiting for their start count as following: their start comes before
// this stop on the source's thread, and would otherwise be undone by it.
void LightModes::stop_screen_if_unfollowed() {
    if (screen_.empty() && screen_pending_.empty()) sources_.screen->stop();
}

}  // namespace qv
