#include "devices/light_modes.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <algorithm>

namespace qv {

asio::awaitable<void> LightModes::apply(DeviceEntryPtr entry, LightType type) {
    if (!entry->keyboard()) co_return;  // light modes are for keyboards
    console::out(text::kLightType + light_type_name(type));
    // One change at a time, so that the sources get their starts and stops in the order of the
    // changes (each source carries them out in that order on its own thread).
    auto control = co_await control_.lock();
    // A keyboard retired meanwhile has left both modes for good (its `forget` came first).
    if (entry->retired()) co_return;
    switch (type.kind) {
        case LightType::Kind::Music1: break;
        case LightType::Kind::Music2: {
            leave(Stream::Screen, *entry);
            sources_.music->start();
            join(Stream::Music, entry, sources_.music->subscribe());
            break;
        }
        case LightType::Kind::Screen: {
            leave(Stream::Music, *entry);
            auto screen = sources_.screen;
            auto displays = co_await runtime_.blocking([screen] { return screen->list_displays(); });
            if (!displays) {
                console::out(text::kDisplayListFailed + displays.error().text);
                break;
            }
            std::optional<screen::DisplayInfo> chosen;
            if (type.display < displays->size()) chosen = (*displays)[type.display];  // else the primary display
            screen->start(chosen);
            join(Stream::Screen, entry, screen->subscribe());
            break;
        }
        case LightType::Kind::Other:
            leave(Stream::Music, *entry);
            leave(Stream::Screen, *entry);
            break;
    }
}

asio::awaitable<void> LightModes::forget(DeviceEntryPtr entry) {
    auto control = co_await control_.lock();
    leave(Stream::Screen, *entry);
    leave(Stream::Music, *entry);
}

void LightModes::join(Stream stream, const DeviceEntryPtr& entry, Values values) {
    std::lock_guard guard(lock_);
    auto& list = followers(stream);
    if (std::any_of(list.begin(), list.end(), [&](const Follower& f) { return f.entry == entry; })) return;
    // The sender belongs to the entry too, so that it ends when the keyboard goes.
    auto sender = runtime_.spawn(send_values(shared_from_this(), stream, std::move(values), entry));
    entry->tasks().add(sender);
    list.push_back({entry, std::move(sender)});
}

// A source nobody follows is stopped, also when the keyboard was not following it.
void LightModes::leave(Stream stream, const DeviceEntry& entry) {
    bool nobody_left = false;
    {
        std::lock_guard guard(lock_);
        auto& list = followers(stream);
        std::erase_if(list, [&](Follower& f) {
            if (f.entry.get() != &entry) return false;
            f.sender.abort();
            return true;
        });
        nobody_left = list.empty();
    }
    if (!nobody_left) return;
    if (stream == Stream::Music)
        sources_.music->stop();
    else
        sources_.screen->stop();
}

bool LightModes::follows(Stream stream, const DeviceEntry* entry) {
    std::lock_guard guard(lock_);
    const auto& list = followers(stream);
    return std::any_of(list.begin(), list.end(), [&](const Follower& f) { return f.entry.get() == entry; });
}

// Brings the keyboard each newest value while it follows the stream. A failed send is
// reported once per run of failures and the task goes on, so that a passing failure
// does not leave the keyboard dark; the task ends when the keyboard leaves or is gone.
asio::awaitable<void> LightModes::send_values(std::shared_ptr<LightModes> self, Stream stream, Values values,
                                              DeviceEntryPtr entry) {
    const char* failure = stream == Stream::Music ? text::kMusicSendFailed : text::kScreenSendFailed;
    auto keyboard = entry->keyboard();
    bool failing = false;
    for (;;) {
        auto value = co_await values.changed();
        if (!value) co_return;
        if (!self->follows(stream, entry.get())) co_return;
        if (self->activities_->active()) continue;  // dropped, not queued, while a vendor activity is open
        auto sent = stream == Stream::Music ? co_await keyboard->send_music(std::move(*value))
                                            : co_await keyboard->send_screen(std::move(*value));
        if (!sent && !failing) console::out(failure + sent.error().text);
        failing = !sent;
    }
}

}  // namespace qv
