#pragma once

#include "runtime/latest.hpp"
#include "runtime/worker.hpp"
#include "screen/display_capture.hpp"
#include "screen/sampling.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace screen {

using ColourBytes = std::vector<std::uint8_t>;  // red, green, blue (empty before the first colour)

// The screen source: every 30 ms, when the sampled lines of the captured display changed,
// publishes their colour. Its own thread (qv-screen) asks the display server for its
// displays, opens, reads and releases the capture; it sleeps while the source is stopped.
// A display server that does not answer holds up that thread only. A capture whose server
// went away is opened again, with back-off, until it is stopped.
class ScreenSource {
public:
    explicit ScreenSource(std::shared_ptr<DisplayServer> server);
    ~ScreenSource();

    rt::Result<std::vector<DisplayInfo>> list_displays() { return server_->list_displays(); }

    // Asks for a capture of `display`, or of the primary display, in place of a running one;
    // returns at once.
    void start(std::optional<DisplayInfo> display);
    // The same for the display at `index` in the server's list (the primary display when
    // there is none at it); returns at once. `listed` is called on the source's thread once
    // the displays were listed, with false (and a console line) when they could not be.
    void start_at(std::uint32_t index, std::function<void(bool listed)> listed);
    // Asks for the capture's end; returns at once.
    void stop();
    // Blocks until the requests made so far have been carried out (for tests and tools).
    void settle() { requests_.settle(); }
    // The colour, newest only.
    const rt::Latest<ColourBytes>& colours() const { return colours_; }

private:
    struct Start {
        std::optional<DisplayInfo> display;
    };
    struct StartAt {
        std::uint32_t index;
        std::function<void(bool)> listed;
    };
    struct Stop {};
    using Request = std::variant<Start, StartAt, Stop>;

    void handle(Request& request);
    void start_capture(const std::optional<DisplayInfo>& display);
    void on_due();
    // Opens the capture that was asked for; reports why not on the console.
    bool open(const std::optional<DisplayInfo>& display, bool quiet);
    void capture_tick();

    std::shared_ptr<DisplayServer> server_;
    // Used on the source's thread only.
    std::unique_ptr<DesktopCapturer> capturer_;
    std::optional<std::optional<DisplayInfo>> wanted_;                            // what the running start asked for
    rt::Backoff retry_{std::chrono::milliseconds(250), std::chrono::seconds(4)};  // while the capture is lost
    rt::Ticks ticks_{std::chrono::milliseconds(30)};                              // of the sampling, while capturing

    rt::Latest<ColourBytes> colours_;
    rt::Worker<Request> requests_;  // last: stopped first, before what its handlers use
};

}  // namespace screen
