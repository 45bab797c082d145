// The service over loopback, as a client sees it: sendMsg round trips to a simulated
// wired keyboard beside a bare gRPC echo in the same process, plug-to-Add latency, and
// the fan-out of one update to 100 watchDevList streams. Prints its figures.
// Needs port 3814 (and 3899 for the echo) free.

#include "audio/music_source.hpp"
#include "devices/device_manager.hpp"
#include "discovery/support_table.hpp"
#include "driver.grpc.pb.h"
#include "echo_service.hpp"
#include "linux_model.hpp"
#include "rpc/server.hpp"
#include "runtime/console.hpp"
#include "screen/screen_source.hpp"
#include "simulator.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

// Turns a clock duration into fractional microseconds.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latency {
    double median, p99, per_second;
};

// Every client thread opens its own channel and stub and sends calls_per_client identical sendMsg
// requests; each thread fills only its own sample vector, so no lock is needed, and the vectors
// are merged after the joins.
Latency measure(const std::string& address, const std::string& path, int clients, int calls_per_client) {
    std::vector<std::vector<double>> samples(clients);
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto stub = driver::DriverGrpc::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
            driver::SendMsg request;
            request.set_device_path(path);
            // The length is given explicitly, so both bytes are taken as they are rather than read
            // up to a terminator.
            request.set_msg(std::string("\x85\x01", 2));
            for (int i = 0; i < calls_per_client; ++i) {
                grpc::ClientContext context;
                driver::SendMsgRes response;
                auto begin = Clock::now();
                auto status = stub->sendMsg(&context, request, &response);
                // A failed status or a non-empty err is reported on stderr, but the call is still
                // timed and sampled.
                if (!status.ok() || !response.err().empty())
                    std::fprintf(stderr, "call failed: %s\n", response.err().c_str());
                // The first 20 calls of each client are untimed, so 8 clients at 800 calls give 8
                // × 780 = 6240 samples.
                if (i >= 20) samples[c].push_back(micros(Clock::now() - begin));  // after warm-up
            }
        });
    }
    for (auto& t : threads) t.join();
    // The rate divides all calls, warm-up included, by wall time that also covers starting the
    // threads and opening the channels.
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    // With 6240 samples the median is element 3120 and p99 element 6177; calls_per_client must
    // exceed 20 so that all is not empty.
    return {all[all.size() / 2], all[all.size() * 99 / 100], clients * calls_per_client / elapsed};
}

}  // namespace

int main() {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    // Console output goes to /dev/null, so only the figures printed here reach standard output.
    console::redirect_out(quiet);

    auto model = std::make_shared<sim::LinuxModel>();
    auto simulator = std::make_shared<sim::Simulator>(model);
    auto manager = std::make_shared<qv::DeviceManager>(
        std::make_shared<qv::HidAccess>(model->hid_bus()), model->usb_bus(),
        std::make_shared<const qv::SupportTable>(qv::builtin_support_table()),
        qv::LightSources{std::make_shared<audio::MusicSource>(audio::make_pulse_host()),
                         std::make_shared<screen::ScreenSource>(screen::make_x11_display_server())});
    rpc::DriverService service(manager);
    std::string address;
    // On failure the error text is printed and the program exits before the device manager starts.
    auto listener = rpc::Listener::bind(rpc::kPort, rpc::connection_limits(), address);
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().text.c_str());
        return 1;
    }
    manager->start();
    rpc::RunningServer server(service, std::move(*listener));
    EchoService echo;
    grpc::ServerBuilder echo_builder;
    echo_builder.AddListeningPort("127.0.0.1:3899", grpc::InsecureServerCredentials());
    echo_builder.RegisterService(&echo);
    auto echo_server = echo_builder.BuildAndStart();

    // Clients reach the service on 3814, the port the file header asks to have free.
    auto channel = grpc::CreateChannel("127.0.0.1:3814", grpc::InsecureChannelCredentials());
    auto stub = driver::DriverGrpc::NewStub(channel);

    // Plug to Add: from the simulated plug until the Add list reaches a client.
    {
        grpc::ClientContext context;
        auto reader = stub->watchDevList(&context, driver::Empty());
        driver::DeviceList list;
        // Reading the Init list first means the loop below sees only what follows the plug.
        reader->Read(&list);  // Init
        auto plugged = Clock::now();
        simulator->command("keyboard k1 vendor=0");
        // Reads until an Add arrives or the stream ends.
        while (reader->Read(&list) && list.type() != driver::Add) {
        }
        std::printf("plug to Add on the stream: %.1f ms (500 ms of it is the debounce)\n",
                    micros(Clock::now() - plugged) / 1000);
        // After cancelling, the stream is drained until Read fails, so it is finished before its
        // context goes out of scope.
        context.TryCancel();
        while (reader->Read(&list)) {
        }
    }

    // Fan-out: one update to 100 open streams.
    {
        constexpr int kStreams = 100;
        std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
        std::vector<std::thread> readers;
        std::vector<Clock::time_point> arrived(kStreams);
        std::atomic<int> ready = 0;
        for (int i = 0; i < kStreams; ++i) {
            contexts.push_back(std::make_unique<grpc::ClientContext>());
            readers.emplace_back([&, i] {
                auto reader = stub->watchDevList(contexts[i].get(), driver::Empty());
                driver::DeviceList list;
                reader->Read(&list);
                // A stream counts as ready only after its Init, so the plug below comes after
                // every stream is open.
                ++ready;
                while (reader->Read(&list))
                    if (list.type() == driver::Add) {
                        // Each thread writes only its own slot, and the slots are read only after
                        // all joins.
                        arrived[i] = Clock::now();
                        break;
                    }
                contexts[i]->TryCancel();
                while (reader->Read(&list)) {
                }
            });
        }
        while (ready < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto plugged = Clock::now();
        simulator->command("keyboard k2 vendor=0");
        for (auto& r : readers) r.join();
        // The first and last arrivals give both the plug-to-last latency and the spread across
        // streams.
        auto [first, last] = std::minmax_element(arrived.begin(), arrived.end());
        std::printf("fan-out to %d streams: last received %.1f ms after the plug, %.2f ms after the first\n", kStreams,
                    micros(*last - plugged) / 1000, micros(*last - *first) / 1000);
    }

    for (int clients : {1, 8}) {
        // The echo is sent the same request, which it ignores, so both sides carry identical
        // messages; 1 client makes 3000 calls and each of 8 clients makes 800.
        auto relay = measure("127.0.0.1:3814", "sim/k1/kbd", clients, clients == 1 ? 3000 : 800);
        auto bare = measure("127.0.0.1:3899", "sim/k1/kbd", clients, clients == 1 ? 3000 : 800);
        std::printf(
            "sendMsg, %d client(s): median %.0f us, p99 %.0f us, %.0f calls/s | bare echo: median %.0f us, "
            "p99 %.0f us, %.0f calls/s | median ratio %.2f\n",
            clients, relay.median, relay.p99, relay.per_second, bare.median, bare.p99, bare.per_second,
            relay.median / bare.median);
    }
    // The echo server is shut down before the service.
    echo_server->Shutdown();
    server.shutdown();
    std::fflush(stdout);
    std::_Exit(0);  // the device side runs for the life of the process
}
