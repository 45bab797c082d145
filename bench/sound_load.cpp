// CPU share of the music source while it captures the default output and analyses it:
// starts it, lets it run, and reports this process's CPU time. Needs an audio server
// (scripts/test-services starts one) and something playing for a realistic load.
// Usage: sound_load [seconds]

#include "audio/music_source.hpp"

#include "cpu_time.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
    audio::MusicSource sound(audio::make_pulse_host());
    sound.start();
    sound.settle();
    if (!sound.running()) {
        std::fprintf(stderr, "no capture: is an audio server running?\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpu_seconds() - before;
    std::printf("capturing and analysing for %d s: %.3f s CPU, %.2f %% of one core\n", seconds, used,
                100.0 * used / seconds);
    std::fflush(stdout);
    std::_Exit(0);
}
