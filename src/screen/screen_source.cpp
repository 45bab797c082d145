#include "screen/screen_source.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

namespace screen {

ScreenSource::ScreenSource(std::shared_ptr<DisplayServer> server)
    : ScreenSource(std::move(server), rt::Latest<ColourBytes>::make({})) {}

ScreenSource::ScreenSource(std::shared_ptr<DisplayServer> server,
                           std::pair<rt::Latest<ColourBytes>::Sender, rt::Latest<ColourBytes>::Receiver> channel)
    : server_(std::move(server)),
      colour_tx_(std::move(channel.first)),
      colour_rx_(std::move(channel.second)),
      requests_([this](Request& request) { handle(request); }, [this] { on_due(); }) {}

ScreenSource::~ScreenSource() {
    requests_.stop();
    capturer_.reset();
}

void ScreenSource::start(std::optional<DisplayInfo> display) { requests_.post(Start{std::move(display)}); }
void ScreenSource::stop() { requests_.post(Stop{}); }

void ScreenSource::handle(Request& request) {
    if (auto* start = std::get_if<Start>(&request)) {
        if (!open(start->display, false)) return;  // a running capture stays as it is
        wanted_ = start->display;
        retry_.reset();
        return;
    }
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
    if (!frame) {
        console::out("screen capture lost: " + frame.error().text + "; opening it again when it can be");
        capturer_.reset();
        retry_.reset();
        requests_.set_deadline(retry_.next_attempt());
        return;
    }
    if (*frame) {
        const auto colour = colour_of_lines((*frame)->lines, (*frame)->length);
        (void)colour_tx_.send(ColourBytes(colour.begin(), colour.end()));
    }
    requests_.set_deadline(ticks_.after_last());
}

}  // namespace screen
