// CPU share of screen mode while the display changes every 30 ms: the screen source's
// process and the X server's increase over its own load without a capture, measured in
// one run for each way of reading the display.
//   screen_load paint                     changes the primary display every 30 ms, for ever
//   screen_load measure X_PID [SECONDS [ROUNDS]]
//                                         rounds of a window without a capture and one
//                                         window for each reading; the means of the rounds
// Run the painter as a separate process, so that its CPU is not counted.

#include "screen/screen_source.hpp"

#include <X11/Xlib.h>
#include "cpu_time.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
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
        XFillRectangle(display, DefaultRootWindow(display), gc, primary->x, primary->y, primary->width,
                       primary->height);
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
        std::fprintf(stderr, "usage: screen_load paint | screen_load measure X_SERVER_PID [SECONDS [ROUNDS]]\n");
        return 2;
    }
    const int server_pid = std::stoi(argv[2]);
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
    struct Reading {
        const char* name;
        std::optional<screen::X11Reading> reading;  // nothing: no capture, the X server's own load
        std::uint32_t block;
        Share total{};
    };
    Reading readings[] = {
        {"no capture", std::nullopt, 0},
        {"whole display (before)", screen::X11Reading::WholeDisplay, 0},
        {"line rectangles, 16-pixel squares", screen::X11Reading::LineRectangles, 16},
        {"line rectangles, 64-pixel squares", screen::X11Reading::LineRectangles, 64},
        {"line rectangles, 256-pixel squares", screen::X11Reading::LineRectangles, 256},
        {"lines copied by the server", screen::X11Reading::LinesCopiedByServer, 64},
    };
    // Rounds of every reading in turn, so that a drift of the machine's load falls on all alike.
    for (int round = 0; round < rounds; ++round) {
        for (auto& r : readings) {
            std::optional<screen::ScreenSource> source;
            if (r.reading) {
                source.emplace(screen::make_x11_display_server(*r.reading, r.block));
                source->start(std::nullopt);
                source->settle();
                std::this_thread::sleep_for(1s);
            }
            const auto share =
                measure_window(server_pid, seconds, [](auto window) { std::this_thread::sleep_for(window); });
            r.total.own += share.own / rounds;
            r.total.server += share.server / rounds;
        }
    }
    const double idle = readings[0].total.server;
    std::printf("%-36s X server %.2f %% (its load without a capture)\n", readings[0].name, idle);
    for (const auto& r : readings) {
        if (!r.reading) continue;
        const double increase = r.total.server - idle;
        std::printf("%-36s service %.2f %%, X server +%.2f %%, together %.2f %% of one core\n", r.name, r.total.own,
                    increase, r.total.own + increase);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
