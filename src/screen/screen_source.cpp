#include "screen/screen_source.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace screen {

ScreenSource::ScreenSource(std::shared_ptr<DisplayServer> server)
    : ScreenSource(std::move(server), rt::Latest<ColourBytes>::make({})) {}

ScreenSource::ScreenSource(std::shared_ptr<DisplayServer> server,
                           std::pair<rt::Latest<ColourBytes>::Sender, rt::Latest<ColourBytes>::Receiver> channel)
    : server_(std::move(server)), colour_tx_(std::move(channel.first)), colour_rx_(std::move(channel.second)) {
    worker_ = std::jthread([this](std::stop_token stop) {
        while (rt::sleep_or_stop(30ms, stop)) capture_tick();
    });
}

ScreenSource::~ScreenSource() {
    worker_ = {};
    std::lock_guard lock(capturer_lock_);
    capturer_.reset();
}

void ScreenSource::start(std::optional<DisplayInfo> display) {
    std::lock_guard lock(capturer_lock_);
    if (!display) {
        auto primary = server_->primary_display();
        if (!primary) {
            console::out(text::kNoPrimaryDisplay + primary.error().text);
            auto displays = server_->list_displays();
            console::out(text::kDisplaysFound + std::to_string(displays ? displays->size() : 0));
            return;  // a running capture stays as it is
        }
        display = std::move(*primary);
    }
    auto opened = server_->open_capturer(*display);
    if (!opened) {
        console::err("screen capture: " + opened.error().text);
        return;
    }
    capturer_ = std::move(*opened);
    console::out(text::kScreenStarted);
}

void ScreenSource::stop() {
    std::lock_guard lock(capturer_lock_);
    capturer_.reset();
    console::out(text::kScreenStopped);
}

void ScreenSource::capture_tick() {
    std::lock_guard lock(capturer_lock_);
    if (!capturer_) return;
    auto frame = capturer_->next_frame();
    if (!frame) return;  // nothing new on the display (or it cannot be read now)
    auto colour = sample_colour(frame->pixels, frame->width, frame->height);
    if (!colour) return;
    (void)colour_tx_.send(ColourBytes(colour->begin(), colour->end()));
}

}  // namespace screen
