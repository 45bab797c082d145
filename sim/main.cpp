// The complete service on simulated keyboards, with a control port on loopback through
// which any script plugs keyboards, switches them, pushes vendor reports and reads
// back the frames they received (one command line in, one answer line out; see the
// README). Usage: qv-driver-sim [--trace] [control-port], 3815 by default. It reads the
// device table files, traces HID transfers and follows the user's session as the service
// does.

#include "audio/music_source.hpp"
#include "control_port.hpp"
#include "devices/device_manager.hpp"
#include "discovery/device_tables.hpp"
#include "hid/tracing_backend.hpp"
#include "host/host.hpp"
#include "linux_model.hpp"
#include "runtime/console.hpp"
#include "runtime/loop.hpp"
#include "screen/screen_source.hpp"
#include "simulator.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    bool trace = qv::trace_switch_on(std::getenv("QV_DRIVER_TRACE"));
    unsigned short port = 3815;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace")
            trace = true;
        else if (auto number = sim::port_argument(arg))
            port = *number;
        else {
            console::err("usage: qv-driver-sim [--trace] [control-port]");
            return 2;
        }
    }
    // The control port has a thread of its own (its sessions are coroutines on it).
    rt::Loop control_loop("qv-sim-control");
    auto model = std::make_shared<sim::LinuxModel>();
    auto simulator = std::make_shared<sim::Simulator>(model);
    if (auto serving = sim::serve_control(control_loop, port, simulator); !serving) {
        console::err(serving.error().text);
        return 1;
    }
    console::out("control :: 127.0.0.1:" + std::to_string(port));

    std::shared_ptr<qv::HidBackend> backend = model->hid_bus();
    if (trace) backend = qv::make_tracing_backend(std::move(backend));
    auto hid = std::make_shared<qv::HidAccess>(std::move(backend));
    auto table = std::make_shared<const qv::SupportTable>(
        qv::table_in_force(qv::default_table_locations(), [](std::string_view line) { console::err(line); }));
    qv::LightSources light{std::make_shared<audio::MusicSource>(audio::make_pulse_host()),
                           std::make_shared<screen::ScreenSource>(screen::make_display_server_for_session())};
    auto manager =
        std::make_shared<qv::DeviceManager>(std::move(hid), model->usb_bus(), std::move(table), std::move(light));
    host::Options options;
    options.handed_sockets = host::sockets_from_systemd();
    return host::run(std::move(manager), options);
}
