// CPU share of the screen source while the display changes every 30 ms.
//   screen_load paint           changes the primary display every 30 ms, for ever
//   screen_load lines [SECONDS] runs the screen source and reports this process's CPU
//   screen_load whole [SECONDS] the same capture, but averaging every pixel instead
// Run the painter as a separate process, so that its CPU is not counted.

#include "screen/screen_source.hpp"

#include <X11/Xlib.h>
#include "cpu_time.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

int paint() {
    auto server = screen::make_x11_display_server();
    auto primary = server->primary_display();
    Display* display = XOpenDisplay(nullptr);
    if (!primary || !display) return 1;
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    for (unsigned long pixel = 0;; pixel += 0x010203) {
        XSetForeground(display, gc, pixel & 0xFFFFFF);
        XFillRectangle(display, DefaultRootWindow(display), gc, primary->x, primary->y, primary->width, primary->height);
        XSync(display, False);
        std::this_thread::sleep_for(30ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "lines";
    if (mode == "paint") return paint();
    auto server = screen::make_x11_display_server();
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    double before = 0;
    if (mode == "whole") {
        auto capturer = server->open_capturer(*server->primary_display());
        if (!capturer) return 1;
        before = cpu_seconds();
        std::uint64_t published = 0;
        while (std::chrono::steady_clock::now() < stop_at) {
            std::this_thread::sleep_for(30ms);
            auto frame = (*capturer)->next_frame();
            if (!frame) continue;
            std::uint64_t sum[3] = {};
            for (std::size_t p = 0; p < frame->pixels.size(); p += 4)
                for (std::size_t c = 0; c < 3; ++c) sum[c] += frame->pixels[p + c];
            published += sum[0] + sum[1] + sum[2] > 0;
        }
        std::fprintf(stderr, "%llu frames\n", static_cast<unsigned long long>(published));
    } else {
        screen::ScreenSource screen(server);
        screen.start(std::nullopt);
        before = cpu_seconds();
        std::this_thread::sleep_until(stop_at);
    }
    const double used = cpu_seconds() - before;
    std::printf("%s: %.3f s CPU in %d s, %.2f %% of one core\n", mode.c_str(), used, seconds, 100.0 * used / seconds);
    std::fflush(stdout);
    std::_Exit(0);
}
