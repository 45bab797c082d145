#pragma once

#include "runtime/latest.hpp"
#include "runtime/request_thread.hpp"
#include "screen/display_capture.hpp"
#include "screen/sampling.hpp"

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace screen {

using ColourBytes = std::vector<std::uint8_t>;  // red, green, blue (empty before the first colour)

// The screen source: every 30 ms, when the sampled lines of the captured display changed,
// publishes their colour. Its own thread opens, reads and releases the capture; it sleeps
// while the source is stopped. A capture whose server went away is opened again, with
// back-off, until it is stopped.
class ScreenSource {
public:
    explicit ScreenSource(std::shared_ptr<DisplayServer> server);
    ~ScreenSource();

    rt::Result<std::vector<DisplayInfo>> list_displays() { return server_->list_displays(); }

    // Asks for a capture of `display`, or of the primary display, in place of a running one;
    // returns at once.
    void start(std::optional<DisplayInfo> display);
    // Asks for the capture's end; returns at once.
    void stop();
    // Blocks until the requests made so far have been carried out (for tests and tools).
    void settle() { requests_.settle(); }
    rt::Latest<ColourBytes>::Receiver subscribe() const { return colour_rx_; }

private:
    struct Start {
        std::optional<DisplayInfo> display;
    };
    struct Stop {};
    using Request = std::variant<Start, Stop>;

    ScreenSource(std::shared_ptr<DisplayServer> server,
                 std::pair<rt::Latest<ColourBytes>::Sender, rt::Latest<ColourBytes>::Receiver> channel);
    void handle(Request& request);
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

    rt::Latest<ColourBytes>::Sender colour_tx_;
    rt::Latest<ColourBytes>::Receiver colour_rx_;
    rt::RequestThread<Request> requests_;  // last: stopped first, before what its handlers use
};

}  // namespace screen
