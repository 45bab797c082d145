// Simulated keyboards as USB devices over USB/IP, for the real kernel and the installed
// service: the simulator's firmware and control-port commands (see the README), the
// devices served on USB/IP's port for `usbip attach`, or attached to the local kernel's
// vhci-hcd by the server itself (`--attach`, as root).
// Usage: qv-usbip-keyboards [--attach] [--usbip-port=N] [control-port]

#include "control_port.hpp"
#include "exporter.hpp"
#include "runtime/console.hpp"
#include "simulator.hpp"

#include <csignal>
#include <string>

namespace {

constexpr const char* kUsage = "usage: qv-usbip-keyboards [--attach] [--usbip-port=N] [control-port]";

}  // namespace

int main(int argc, char** argv) {
    usbip::Exporter::Options options;
    unsigned short control_port = 3815;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--attach") {
            options.attach = true;
        } else if (arg.starts_with("--usbip-port=")) {
            auto number = sim::port_argument(arg.substr(arg.find('=') + 1));
            if (!number) {
                console::err(kUsage);
                return 2;
            }
            options.port = *number;
        } else if (auto number = sim::port_argument(arg)) {
            control_port = *number;
        } else {
            console::err(kUsage);
            return 2;
        }
    }
    // The threads started below leave these signals to this one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto exporter = usbip::Exporter::start(options);
    if (!exporter) {
        console::err(exporter.error().text);
        return 1;
    }
    rt::Loop control_loop("qv-sim-control");
    auto simulator = std::make_shared<sim::Simulator>(*exporter, false);
    if (auto serving = sim::serve_control(control_loop, control_port, simulator); !serving) {
        console::err(serving.error().text);
        return 1;
    }
    console::out("usbip :: 127.0.0.1:" + std::to_string((*exporter)->port()));
    console::out("control :: 127.0.0.1:" + std::to_string(control_port));
    // Attached devices leave the kernel as their connections close with the server.
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
