#pragma once

#include "screen/display_capture.hpp"
#include "screen/sampling.hpp"
#include "runtime/latest.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace screen {

using ColourBytes = std::vector<std::uint8_t>;  // red, green, blue (empty before the first colour)

// The screen source: every 30 ms, when the captured display changed, publishes the
// colour sampled from it.
class ScreenSource {
public:
    explicit ScreenSource(std::shared_ptr<DisplayServer> server);
    ~ScreenSource();

    rt::Result<std::vector<DisplayInfo>> list_displays() { return server_->list_displays(); }

    // Captures `display`, or the primary display; replaces a running capture.
    void start(std::optional<DisplayInfo> display);
    void stop();
    rt::Latest<ColourBytes>::Receiver subscribe() const { return colour_rx_; }

    // One sampling of the newest frame (what the worker does every 30 ms).
    void capture_tick();

private:
    ScreenSource(std::shared_ptr<DisplayServer> server,
                 std::pair<rt::Latest<ColourBytes>::Sender, rt::Latest<ColourBytes>::Receiver> channel);

    std::shared_ptr<DisplayServer> server_;

    std::mutex capturer_lock_;  // guards capturer_; held for a whole tick, start or stop
    std::unique_ptr<DesktopCapturer> capturer_;
    rt::Latest<ColourBytes>::Sender colour_tx_;
    rt::Latest<ColourBytes>::Receiver colour_rx_;
    std::jthread worker_;
};

}  // namespace screen
