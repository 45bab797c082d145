// The screen source's tick, in its two halves: grabbing a changed frame from the X
// server, and sampling the four lines; beside averaging every pixel of the frame.
// The grab needs an X server (scripts/test-services starts one); without it only the
// sampling is measured.

#include "screen/display_capture.hpp"
#include "screen/sampling.hpp"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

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

// A one-pixel change on the display, then next_frame: damage events and the
// shared-memory grab of the whole display.
void GrabChangedFrame(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
    Display* display = XOpenDisplay(nullptr);
    if (!display || static_cast<std::uint32_t>(DisplayWidth(display, 0)) < width ||
        static_cast<std::uint32_t>(DisplayHeight(display, 0)) < height) {
        if (display) XCloseDisplay(display);
        state.SkipWithError("no X screen that large");
        return;
    }
    auto capturer = screen::make_x11_display_server()->open_capturer({"bench", 0, 0, width, height});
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
        XFillRectangle(display, root, gc, 10, 10, 1, 1);
        XSync(display, False);
        auto frame = (*capturer)->next_frame();
        while (!frame) frame = (*capturer)->next_frame();  // the damage event may trail the sync
        benchmark::DoNotOptimize(frame->pixels.data());
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
}
BENCHMARK(GrabChangedFrame)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime();

}  // namespace
