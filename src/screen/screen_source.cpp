/*
 * Runs a screen capture on a request loop and turns each captured frame into one colour. start,
 * start_at and stop only post requests, which handle then acts on. on_due runs when the loop's
 * deadline passes, and it either samples a frame or quietly reopens a lost capture. The deadline
 * chains the work: open sets the first tick, each tick sets the next, a lost capture switches to
 * retry_'s attempt times, and stop clears the deadline.
 */
#include "screen/screen_source.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace screen {

ScreenSource::ScreenSource(std::shared_ptr<DisplayServer> server)
    : server_(std::move(server)),
      requests_(
          "qv-screen", [this](Request& request) { handle(request); }, [this] { on_due(); }) {}

ScreenSource::~ScreenSource() {
    // The loop is stopped before capturer_ is released, since the loop's callbacks use capturer_.
    requests_.stop();
    capturer_.reset();
}

void ScreenSource::start(std::optional<DisplayInfo> display) { requests_.post(Start{std::move(display)}); }
void ScreenSource::start_at(std::uint32_t index, std::function<void(bool)> listed) {
    requests_.post(StartAt{index, std::move(listed)});
}
void ScreenSource::stop() { requests_.post(Stop{}); }

void ScreenSource::start_capture(const std::optional<DisplayInfo>& display) {
    if (!open(display, false)) return;  // a running capture stays as it is
    // wanted_ and retry_ change only after a successful open, so a failed start leaves the earlier
    // target and retry state in place.
    wanted_ = display;
    retry_.reset();
}

void ScreenSource::handle(Request& request) {
    if (auto* start = std::get_if<Start>(&request)) {
        start_capture(start->display);
        return;
    }
    if (auto* start = std::get_if<StartAt>(&request)) {
        auto displays = server_->list_displays();
        if (!displays) {
            console::out(text::kDisplayListFailed + displays.error().text);
            start->listed(false);
            return;
        }
        std::optional<DisplayInfo> chosen;
        if (start->index < displays->size()) chosen = (*displays)[start->index];  // else the primary display
        start_capture(chosen);
        // listed reports only whether the displays could be listed. It gets true even when the
        // capture then fails to open.
        start->listed(true);
        return;
    }
    // Any other request is a stop. The capture, its target and the retry state are dropped and no
    // deadline stays set, so on_due no longer runs.
    capturer_.reset();
    wanted_.reset();
    retry_.reset();
    requests_.set_deadline(std::nullopt);
    console::out(text::kScreenStopped);
}

bool ScreenSource::open(const std::optional<DisplayInfo>& display, bool quiet) {
    auto chosen = display;
    if (!chosen) {
        auto primary = server_->primary_display();
        if (!primary) {
            // Quiet opens come from retries in on_due, which report nothing when they fail.
            if (quiet) return false;
            console::out(text::kNoPrimaryDisplay + primary.error().text);
            auto displays = server_->list_displays();
            console::out(text::kDisplaysFound + std::to_string(displays ? displays->size() : 0));
            return false;
        }
        chosen = std::move(*primary);
    }
    auto opened = server_->open_capturer(*chosen);
    if (!opened) {
        if (!quiet) console::err("screen capture: " + opened.error().text);
        return false;
    }
    capturer_ = std::move(*opened);
    console::out(text::kScreenStarted);
    requests_.set_deadline(ticks_.first());
    return true;
}

// Either the next sampling of a running capture or the next attempt to open a lost one.
void ScreenSource::on_due() {
    if (capturer_) {
        capture_tick();
        return;
    }
    if (!wanted_) return;
    if (open(*wanted_, true)) {
        retry_.reset();
        return;
    }
    requests_.set_deadline(retry_.next_attempt());
}

void ScreenSource::capture_tick() {
    auto frame = capturer_->next_frame();
    // An error means the capture is lost. It is dropped and then reopened on retry_'s schedule,
    // starting from a fresh retry state.
    if (!frame) {
        console::out("screen capture lost: " + frame.error().text + "; opening it again when it can be");
        capturer_.reset();
        retry_.reset();
        requests_.set_deadline(retry_.next_attempt());
        return;
    }
    // An empty frame sends no colour, but the next tick is still scheduled.
    if (*frame) {
        const auto colour = colour_of_lines((*frame)->lines, (*frame)->length);
        colours_.send(ColourBytes(colour.begin(), colour.end()));
    }
    requests_.set_deadline(ticks_.after_last());
}

}  // namespace screen
