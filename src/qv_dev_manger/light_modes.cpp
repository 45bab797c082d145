// The light-mode controller of the device manager: which keyboards follow the music
// and screen sources, and the tasks that bring each keyboard the newest value.

#include "qv_dev_manger/qv_dev_manger.hpp"
#include "qv_screen/qv_screen.hpp"
#include "qv_sound/qv_sound.hpp"
#include "runtime/console.hpp"

namespace qv {
namespace {

bool listed(const std::vector<DeviceEntryPtr>& list, const std::string& path) {
    return std::any_of(list.begin(), list.end(), [&](const DeviceEntryPtr& e) { return e->info().path == path; });
}

}  // namespace

asio::awaitable<void> DevManager::apply_light_type(DeviceEntryPtr entry, LightType type) {
    if (entry->kind != EntryKind::PXRKeyboard) co_return;  // light modes are for keyboards
    console::out("LIGHT TYPE  == " + light_type_name(type));
    switch (type.kind) {
        case LightType::Kind::Music1: break;
        case LightType::Kind::Music2: {
            remove_from_screen(entry->info());
            auto& sound = qv_sound::sound_state();
            sound.start();
            join_light_list<qv_sound::Levels>(Stream::Music, entry, sound.subscribe());
            break;
        }
        case LightType::Kind::Screen: {
            remove_from_music(entry->info());
            auto displays = qv_screen::list_displays();
            if (!displays) {
                console::out("CAPTURE SCREEN EEEErrr EEEErrr  " + displays.error().text);
                break;
            }
            std::optional<qv_screen::DisplayInfo> chosen;
            if (type.display < displays->size()) chosen = (*displays)[type.display];  // else the primary display
            auto& screen = qv_screen::screen_state();
            screen.start(chosen);
            join_light_list<qv_screen::ColourBytes>(Stream::Screen, entry, screen.subscribe());
            break;
        }
        case LightType::Kind::Other:
            remove_from_music(entry->info());
            remove_from_screen(entry->info());
            break;
    }
}

template <class Value>
void DevManager::join_light_list(Stream stream, DeviceEntryPtr entry, typename rt::Latest<Value>::Receiver values) {
    std::lock_guard manager(manager_lock_);
    auto list = light_list(stream).lock();
    if (listed(*list, entry->info().path)) return;  // its sender task runs already
    list->push_back(entry);
    runtime_.spawn([](std::shared_ptr<DevManager> self, Stream stream, typename rt::Latest<Value>::Receiver values,
                      DeviceEntryPtr entry) -> asio::awaitable<void> {
        co_await self->light_sender<Value>(stream, std::move(values), std::move(entry));
    }(shared_from_this(), stream, std::move(values), std::move(entry)));
}

void DevManager::remove_from_music(const QVDeviceInfo& info) { remove_from_light_list(Stream::Music, info); }
void DevManager::remove_from_screen(const QVDeviceInfo& info) { remove_from_light_list(Stream::Screen, info); }

void DevManager::remove_from_light_list(Stream stream, const QVDeviceInfo& info) {
    std::lock_guard manager(manager_lock_);
    auto list = light_list(stream).lock();
    std::erase_if(*list, [&](const DeviceEntryPtr& e) { return e->info().path == info.path; });
    if (!list->empty()) return;
    // Also when nothing was removed: a source nobody follows is stopped.
    if (stream == Stream::Music) qv_sound::sound_state().stop();
    else qv_screen::screen_state().stop();
}

// Brings the keyboard each newest value while it is in the list. A failed send is
// reported once and the task goes on, so that a passing failure does not leave the
// keyboard dark; a keyboard that is gone leaves the list and ends the task.
template <class Value>
asio::awaitable<void> DevManager::light_sender(Stream stream, typename rt::Latest<Value>::Receiver values,
                                               DeviceEntryPtr entry) {
    const std::string failure = stream == Stream::Music ? "music send err " : "screen send err ";
    bool failing = false;
    for (;;) {
        auto value = co_await values.changed();
        if (!value) co_return;
        {
            std::lock_guard manager(manager_lock_);
            if (!listed(*light_list(stream).lock(), entry->info().path)) co_return;
        }
        if (vender_active()) continue;  // dropped, not queued, while a vendor activity is open
        Bytes frame(value->begin(), value->end());
        auto sent = stream == Stream::Music ? co_await entry->command->send_music(std::move(frame))
                                            : co_await entry->command->send_screen(std::move(frame));
        if (!sent && !failing) console::out(failure + sent.error().text);
        failing = !sent;
    }
}

}  // namespace qv
