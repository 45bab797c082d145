/*
 * Samples the screen colour for the lighting feature. A background thread ticks every 30 ms; while
 * a capturer is open, it reads the next frame, reduces it to one colour and publishes it on a
 * latest-value channel. start and stop replace or drop the capturer under the same lock the tick
 * uses. One process-wide instance is reached through screen_state.
 */
#include "qv_screen/qv_screen.hpp"

#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace qv_screen {

// Delegating constructor: builds the latest-value channel, starting from an empty colour, and
// hands both ends to the main constructor.
ScreenState::ScreenState() : ScreenState(rt::Latest<ColourBytes>::make({})) {}

ScreenState::ScreenState(std::pair<rt::Latest<ColourBytes>::Sender, rt::Latest<ColourBytes>::Receiver> channel)
    : colour_tx_(std::move(channel.first)), colour_rx_(std::move(channel.second)) {
    worker_ = std::jthread([this](std::stop_token stop) {
        while (rt::sleep_or_stop(30ms, stop)) capture_tick();
    });
}

ScreenState::~ScreenState() {
    // Resetting the jthread requests stop and joins the worker first, so no tick can touch the
    // capturer while it is destroyed.
    worker_ = {};
    std::lock_guard lock(capturer_lock_);
    capturer_.reset();
}

void ScreenState::start(std::optional<DisplayInfo> display) {
    std::lock_guard lock(capturer_lock_);
    if (!display) {
        auto primary = primary_display();
        if (!primary) {
            console::out("get primary screen err! " + primary.error().text);
            // On failure the number of listed displays is printed (0 if listing fails too), and
            // nothing changes.
            auto displays = list_displays();
            console::out("______ dsdsds  " + std::to_string(displays ? displays->size() : 0));
            return;  // a running capture stays as it is
        }
        display = std::move(*primary);
    }
    auto opened = open_capturer(*display);
    if (!opened) {
        console::err("screen capture: " + opened.error().text);
        return;
    }
    capturer_ = std::move(*opened);
    console::out("screen start");
}

void ScreenState::stop() {
    std::lock_guard lock(capturer_lock_);
    capturer_.reset();
    console::out("screen stop");
}

void ScreenState::capture_tick() {
    // The whole tick holds the lock, so stop or start cannot replace the capturer in the middle of
    // a frame.
    std::lock_guard lock(capturer_lock_);
    if (!capturer_) return;
    auto frame = capturer_->next_frame();
    if (!frame) return;  // nothing new on the display (or it cannot be read now)
    auto colour = sample_colour(frame->pixels, frame->width, frame->height);
    if (!colour) return;
    (void)colour_tx_.send(ColourBytes(colour->begin(), colour->end()));
}

ScreenState& screen_state() {
    // Built on first use; the worker thread starts then.
    static ScreenState state;
    return state;
}

}  // namespace qv_screen
