// The service: serves driver.DriverGrpc on loopback port 3814 until the process is
// ended from outside. Here the parts are chosen and put together: hidapi and hidraw for
// the keyboards (traced when asked), udev for hot-plug, the device table with its files,
// PulseAudio (or PipeWire's PulseAudio server) for music, and for the screen the desktop
// portal in a Wayland session, X11 otherwise.

#include "audio/music_source.hpp"
#include "contract/texts.hpp"
#include "devices/device_manager.hpp"
#include "discovery/device_tables.hpp"
#include "hid/hid_backend.hpp"
#include "hid/tracing_backend.hpp"
#include "host/host.hpp"
#include "runtime/console.hpp"
#include "screen/display_capture.hpp"
#include "screen/screen_source.hpp"

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <variant>

namespace {

// A user unit starts with a soft limit of 1024 descriptors; the service may use what the
// hard limit allows (its connections are bounded below it).
void raise_descriptor_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

constexpr char kUsage[] =
    "Usage: qv-driver [--trace] [--quiet-exit=SECONDS]\n"
    "Serves USB keyboards to their configuration application over gRPC on localhost:3814,\n"
    "while the user's graphical session is the one in front on its seat.\n"
    "\n"
    "  --trace               log every HID transfer (open, feature reports out and in, input\n"
    "                        reports) as hex with a time stamp and the device path;\n"
    "                        QV_DRIVER_TRACE=1 in the environment does the same\n"
    "  --quiet-exit=SECONDS  when started by its socket (systemd), exit after SECONDS with no\n"
    "                        keyboard, no client and no light mode (default 30; 0: never)\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Device tables: /etc/qv-driver/devices.d/*.toml, then $XDG_CONFIG_HOME/qv-driver/devices.toml.\n"
    "Clients: qv-ctl(1). See qv-driver(1).";

struct Options {
    bool trace = false;
    std::chrono::seconds quiet_exit{30};
};

// The options, or the exit status when the process is to end here.
std::variant<Options, int> parse_options(int argc, char** argv) {
    Options options{qv::trace_switch_on(std::getenv("QV_DRIVER_TRACE"))};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--trace") {
            options.trace = true;
        } else if (arg.starts_with("--quiet-exit=")) {
            const auto value = arg.substr(arg.find('=') + 1);
            unsigned seconds = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error != std::errc{} || end != value.data() + value.size() || value.empty()) {
                console::err("qv-driver: --quiet-exit takes a number of seconds; see qv-driver --help");
                return 2;
            }
            options.quiet_exit = std::chrono::seconds(seconds);
        } else if (arg == "--help" || arg == "-h") {
            console::out(kUsage);
            return 0;
        } else if (arg == "--version") {
            console::out("qv-driver " QV_VERSION);
            return 0;
        } else {
            console::err("qv-driver: unknown option '" + console::escaped(arg) + "'; see qv-driver --help");
            return 2;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (const auto* status = std::get_if<int>(&parsed)) return *status;
    const auto options = std::get<Options>(parsed);

    raise_descriptor_limit();
    auto hidapi = qv::make_hidraw_backend();
    if (!hidapi) console::err(hidapi.error().text);  // no keyboards; the rest still serves
    std::shared_ptr<qv::HidBackend> backend =
        hidapi ? std::shared_ptr<qv::HidBackend>(std::move(*hidapi)) : qv::make_absent_backend();
    if (options.trace) backend = qv::make_tracing_backend(std::move(backend));
    auto hid = std::make_shared<qv::HidAccess>(std::move(backend));
    auto table = std::make_shared<const qv::SupportTable>(
        qv::table_in_force(qv::default_table_locations(), [](std::string_view line) { console::err(line); }));
    int status = 0;
    try {
        qv::LightSources light{std::make_shared<audio::MusicSource>(audio::make_pulse_host()),
                               std::make_shared<screen::ScreenSource>(screen::make_display_server_for_session())};
        auto manager = std::make_shared<qv::DeviceManager>(std::move(hid), qv::make_udev_monitor(), std::move(table),
                                                           std::move(light));
        host::Options host_options;
        host_options.handed_sockets = host::sockets_from_systemd();
        host_options.quiet_exit = options.quiet_exit;
        status = host::run(std::move(manager), host_options);
    } catch (const std::system_error&) {  // a thread of the service could not be started
        console::err(text::kRuntimeFailed);
        status = 1;
    }
    // No orderly shutdown: the owners' threads, and transfers in flight, end with the process.
    std::fflush(stdout);
    std::_Exit(status);
}
