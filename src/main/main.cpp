// The service: serves driver.DriverGrpc on loopback port 3814 until the process is
// ended from outside. Here the parts are chosen and put together: hidapi for the
// keyboards, udev for hot-plug, PulseAudio for music, X11 for the screen.

#include "audio/music_source.hpp"
#include "contract/texts.hpp"
#include "devices/device_manager.hpp"
#include "discovery/support_table.hpp"
#include "hid/hid_backend.hpp"
#include "rpc/server.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"
#include "screen/display_capture.hpp"
#include "screen/screen_source.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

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

}  // namespace

int main() {
    raise_descriptor_limit();
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        console::err(text::kRuntimeFailed);
        return 1;
    }

    auto hidapi = qv::make_hidapi_backend();
    if (!hidapi) console::err(hidapi.error().text);  // no keyboards; the rest still serves
    auto hid = std::make_shared<qv::HidAccess>(hidapi ? std::shared_ptr<qv::HidBackend>(std::move(*hidapi))
                                                      : qv::make_absent_backend());
    auto table = std::make_shared<const qv::SupportTable>(qv::builtin_support_table());
    qv::LightSources light{std::make_shared<audio::MusicSource>(audio::make_pulse_host()),
                           std::make_shared<screen::ScreenSource>(screen::make_display_server_for_session())};
    auto manager = std::make_shared<qv::DeviceManager>(*runtime, std::move(hid), qv::make_udev_monitor(),
                                                       std::move(table), std::move(light));
    const int status = rpc::serve(*runtime, std::move(manager));
    // No orderly shutdown: tasks, and vendor readers blocked in a read, end with the process.
    std::fflush(stdout);
    std::_Exit(status);
}
