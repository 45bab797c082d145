// CPU share of screen mode while the display changes every 30 ms: the screen source's
// process and the X server's increase over its own load without a capture, measured in
// one run for each way of reading the display.
//   screen_load paint                     changes the primary display every 30 ms, for ever
//   screen_load measure X_PID [SECONDS]   one window without a capture, then one a reading
// Run the painter as a separate process, so that its CPU is not counted.

#include "screen/screen_source.hpp"

#include <X11/Xlib.h>
#include "cpu_time.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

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

// CPU seconds (user and system) of another process so far.
double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Share {
    double own = 0, server = 0;
};

template <class Body>
Share measure_window(int server_pid, int seconds, Body body) {
    const double own_before = cpu_seconds(), server_before = process_cpu_seconds(server_pid);
    body(std::chrono::seconds(seconds));
    return {100.0 * (cpu_seconds() - own_before) / seconds,
            100.0 * (process_cpu_seconds(server_pid) - server_before) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "paint") return paint();
    if (mode != "measure" || argc < 3) {
        std::fprintf(stderr, "usage: screen_load paint | screen_load measure X_SERVER_PID [SECONDS]\n");
        return 2;
    }
    const int server_pid = std::stoi(argv[2]);
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 20;
    const auto idle = measure_window(server_pid, seconds, [](auto window) { std::this_thread::sleep_for(window); });
    std::printf("%-34s service %.2f %%, X server %.2f %% (its load without a capture)\n", "no capture", idle.own,
                idle.server);
    struct Reading {
        const char* name;
        screen::X11Reading reading;
        std::uint32_t block;
    };
    const Reading readings[] = {
        {"whole display (before)", screen::X11Reading::WholeDisplay, 0},
        {"sampled lines, 1-pixel squares", screen::X11Reading::SampledLines, 1},
        {"sampled lines, 4-pixel squares", screen::X11Reading::SampledLines, 4},
        {"sampled lines, 16-pixel squares", screen::X11Reading::SampledLines, 16},
        {"sampled lines, 64-pixel squares", screen::X11Reading::SampledLines, 64},
    };
    for (const auto& r : readings) {
        screen::ScreenSource source(screen::make_x11_display_server(r.reading, r.block));
        source.start(std::nullopt);
        source.settle();
        std::this_thread::sleep_for(1s);
        const auto share = measure_window(server_pid, seconds, [](auto window) { std::this_thread::sleep_for(window); });
        const double increase = share.server - idle.server;
        std::printf("%-34s service %.2f %%, X server +%.2f %%, together %.2f %% of one core\n", r.name, share.own,
                    increase, share.own + increase);
        std::fflush(stdout);
    }
    std::_Exit(0);
}
