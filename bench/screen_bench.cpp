// The screen source's tick, in its two halves: reading a changed frame from the X server
// (the sampled lines only, or the whole display), and sampling the four lines; beside
// averaging every pixel of the frame. Reading needs an X server (scripts/test-services
// starts one); without it only the sampling is measured.

#include "screen/display_capture.hpp"
#include "screen/sampling.hpp"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <array>

namespace {

std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> frame(std::size_t{4} * width * height);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return frame;
}

void SampleFourLines(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
    const auto frame = noise_frame(width, height);
    for (auto _ : state) benchmark::DoNotOptimize(screen::sample_colour(frame, width, height));
}
BENCHMARK(SampleFourLines)->Args({1920, 1080})->Args({3840, 2160});

// What sampling every pixel would cost instead.
void AverageWholeFrame(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
    const auto frame = noise_frame(width, height);
    for (auto _ : state) {
        std::uint64_t sum[3] = {};
        for (std::size_t p = 0; p < frame.size(); p += 4)
            for (std::size_t c = 0; c < 3; ++c) sum[c] += frame[p + c];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(AverageWholeFrame)->Args({1920, 1080})->Args({3840, 2160});

// A change of the whole display, then next_frame: damage events and the shared-memory
// reading (range 2: 0 the whole display, 1 rectangles along the lines with squares of range
// 3 pixels on the diagonals, 2 the lines copied by the server).
void GrabChangedFrame(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
    const auto reading = std::array{screen::X11Reading::WholeDisplay, screen::X11Reading::LineRectangles,
                                    screen::X11Reading::LinesCopiedByServer}[static_cast<std::size_t>(state.range(2))];
    const auto block = static_cast<std::uint32_t>(state.range(3));
    Display* display = XOpenDisplay(nullptr);
    if (!display || static_cast<std::uint32_t>(DisplayWidth(display, 0)) < width ||
        static_cast<std::uint32_t>(DisplayHeight(display, 0)) < height) {
        if (display) XCloseDisplay(display);
        state.SkipWithError("no X screen that large");
        return;
    }
    auto capturer = screen::make_x11_display_server(reading, block)->open_capturer({"bench", 0, 0, width, height});
    if (!capturer) {
        XCloseDisplay(display);
        state.SkipWithError(capturer.error().text.c_str());
        return;
    }
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    unsigned long pixel = 0;
    for (auto _ : state) {
        XSetForeground(display, gc, ++pixel);
        XFillRectangle(display, root, gc, 0, 0, width, height);
        XSync(display, False);
        auto frame = (*capturer)->next_frame();
        while (frame && !*frame) frame = (*capturer)->next_frame();  // the damage event may trail the sync
        if (!frame) {
            state.SkipWithError(frame.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(screen::colour_of_lines((*frame)->lines, (*frame)->length));
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
}
BENCHMARK(GrabChangedFrame)
    ->ArgNames({"width", "height", "reading", "block"})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 1, 16})
    ->Args({1920, 1080, 1, 64})
    ->Args({1920, 1080, 2, 64})
    ->Args({3840, 2160, 0, 0})
    ->Args({3840, 2160, 2, 64})
    ->UseRealTime();

}  // namespace
