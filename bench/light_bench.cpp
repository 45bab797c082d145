// Latency of the music mode: from a value published by the music source to its frame
// reaching each simulated keyboard, with 1 and 8 keyboards. Needs an audio server with
// something playing (scripts/test-services and pacat; see bench/README.md).

#include "audio/music_source.hpp"
#include "devices/device_manager.hpp"
#include "discovery/support_table.hpp"
#include "linux_model.hpp"
#include "runtime/console.hpp"
#include "screen/screen_source.hpp"
#include "simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Published {
    Clock::time_point at;
    audio::Levels levels;
};

void measure(int keyboards) {
    auto model = std::make_shared<sim::LinuxModel>();
    auto simulator = std::make_shared<sim::Simulator>(model);
    auto music = std::make_shared<audio::MusicSource>(audio::make_pulse_host());
    auto manager = std::make_shared<qv::DeviceManager>(
        std::make_shared<qv::HidAccess>(model->hid_bus()), model->usb_bus(),
        std::make_shared<const qv::SupportTable>(qv::builtin_support_table()),
        qv::LightSources{music, std::make_shared<screen::ScreenSource>(screen::make_x11_display_server())});
    manager->start();
    for (int k = 0; k < keyboards; ++k) simulator->command("keyboard k" + std::to_string(k) + " effect=16 vendor=0");
    std::this_thread::sleep_for(2s);  // debounce, registration, capture start

    // Note when each value is published: the source calls every watch as it sends.
    std::vector<Published> published;
    std::mutex lock;
    {
        auto watch = music->levels().watch([&] {
            std::lock_guard guard(lock);
            published.push_back({Clock::now(), music->levels().newest()});
        });
        for (int k = 0; k < keyboards; ++k) simulator->command("clear k" + std::to_string(k));
        std::this_thread::sleep_for(5s);
    }

    // Each music frame a keyboard received is matched to the publication it carries.
    std::vector<double> latencies;
    std::lock_guard guard(lock);
    for (int k = 0; k < keyboards; ++k) {
        for (const auto& transfer : simulator->command_interface("k" + std::to_string(k))->transfers()) {
            if (transfer.kind != sim::Transfer::Kind::Write || transfer.frame[0] != 0x0D) continue;
            // The nearest publication: values are 30 ms apart, so the nearest is the value the
            // frame carries.
            auto after = std::upper_bound(published.begin(), published.end(), transfer.at,
                                          [](Clock::time_point t, const Published& p) { return t < p.at; });
            double best = 1e9;
            for (auto it : {after, after == published.begin() ? after : std::prev(after)}) {
                if (it == published.end()) continue;
                const double d = std::chrono::duration<double, std::micro>(transfer.at - it->at).count();
                if (std::abs(d) < std::abs(best)) best = d;
            }
            if (best < 1e9) latencies.push_back(std::abs(best));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::printf("%d keyboard(s): no music frames (is something playing?)\n", keyboards);
        return;
    }
    std::printf("%d keyboard(s): %zu frames from %zu values; value to frame median %.0f us, p99 %.0f us, max %.0f us\n",
                keyboards, latencies.size(), published.size(), latencies[latencies.size() / 2],
                latencies[latencies.size() * 99 / 100], latencies.back());
}

}  // namespace

// Usage: light_bench KEYBOARDS (one count a process: the music source is the process's).
int main(int argc, char** argv) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    console::redirect_out(quiet);
    measure(argc > 1 ? std::stoi(argv[1]) : 1);
    std::fflush(stdout);
    std::_Exit(0);
}
