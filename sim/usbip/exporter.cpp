/*
 * Runs a USB/IP server on an asio loop that exports each plugged simulated device and, when asked,
 * imports it into the local kernel through vhci-hcd. `plug` and `unplug` come from the simulator
 * with its lock held; they assign bus ids there and post all Export bookkeeping to the loop, so
 * `exports_` is only touched on the loop. A connection either lists the devices not yet imported
 * or imports one, after which it carries URB commands to the ExportedDevice. `pump` queues
 * whatever replies are due, writes them one at a time and sets a timer for the next look. The
 * `links` counter makes readers, writes and timers of an earlier connection stand down once
 * `hang_up` ends it.
 */
#include "exporter.hpp"

#include "runtime/console.hpp"
#include "vhci.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>

using namespace std::chrono_literals;

namespace usbip {
namespace {

constexpr std::uint32_t kBus = 1;
// How long an attach waits for the port its device had to be let go by the kernel.
constexpr auto kPortWait = 3s;

// Bus in the high 16 bits, number in the low: bus 1, number 2 gives 0x10002.
std::uint32_t device_id(unsigned number) { return kBus << 16 | number; }

}  // namespace

// One plug of a device, exported; on the loop.
struct Exporter::Export {
    Export(asio::io_context& context, std::string name, std::string bus_id, unsigned number,
           std::unique_ptr<ExportedDevice> device)
        : name(std::move(name)), bus_id(std::move(bus_id)), number(number), device(std::move(device)), timer(context) {}

    DeviceRecord record() const {
        DeviceRecord record{"/sys/devices/simulated/usbip/" + bus_id,
                            bus_id,
                            kBus,
                            number,
                            kSpeedFull,
                            device->shape().vid,
                            device->shape().pid,
                            device->shape().release,
                            1,
                            {}};
        for (const auto& interface : device->shape().interfaces) {
            const auto [klass, subclass, protocol] = interface_class(interface);
            record.interfaces.push_back({klass, subclass, protocol});
        }
        return record;
    }

    std::string name;
    std::string bus_id;
    unsigned number;
    std::unique_ptr<ExportedDevice> device;
    std::optional<asio::ip::tcp::socket> link;  // the importing host's connection
    std::uint64_t links = 0;                    // tells a connection's reader that it is over
    asio::steady_timer timer;
    // Replies waiting to be written, sent one at a time while `writing` is set.
    std::deque<Bytes> outgoing;
    bool writing = false;
    // Set by unplug; once the queued replies are written, `write_next` hangs up.
    bool removed = false;
};

rt::Result<std::shared_ptr<Exporter>> Exporter::start(Options options) {
    auto exporter = std::make_shared<Exporter>(options);
    // If options.port is 0 the system picks a free port; the port actually bound is stored back
    // below.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(exporter->loop_.executor());
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only after the ones before succeeded, so the first error is the one reported.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return rt::Error{"USB/IP port " + std::to_string(options.port) + ": " + ec.message()};
    exporter->options_.port = acceptor.local_endpoint().port();
    exporter->acceptor_.emplace(std::move(acceptor));
    asio::co_spawn(exporter->loop_.executor(), exporter->accept(), asio::detached);
    return exporter;
}

Exporter::~Exporter() { loop_.stop(); }

void Exporter::plug(const std::shared_ptr<sim::Device>& device, const Schedule&) {
    // `operator[]` inserts 0 for a new name; a name that already has a number keeps it.
    auto& number = numbers_[device->name];
    if (number == 0) {  // the lowest number free
        number = 1;
        // The lowest number no other name holds: with 1 and 3 taken, a new device gets 2.
        while (std::any_of(numbers_.begin(), numbers_.end(),
                           [&](const auto& entry) { return entry.first != device->name && entry.second == number; }))
            ++number;
    }
    const auto bus_id = std::to_string(kBus) + "-" + std::to_string(number);
    // The device's path is its bus id, such as "1-2".
    device->paths = {bus_id};
    auto exported = std::make_shared<Export>(loop_.context(), device->name, bus_id, number,
                                             std::make_unique<ExportedDevice>(*device));
    // A firmware change posts a pump to the loop; the weak pointer and `removed` make watches that
    // outlive the export do nothing.
    for (const auto& interface : device->interfaces)
        interface->watch([this, weak = std::weak_ptr<Export>(exported)] {
            loop_.post([this, weak] {
                if (auto exported = weak.lock(); exported && !exported->removed) pump(exported);
            });
        });
    // The export becomes listable and importable only once this runs on the loop.
    loop_.post([this, exported] {
        exports_[exported->bus_id] = exported;
        if (options_.attach) asio::co_spawn(loop_.executor(), attach(exported), asio::detached);
    });
}

void Exporter::unplug(sim::Device& device) {
    const auto found = numbers_.find(device.name);
    // A name with no number has nothing plugged.
    if (found == numbers_.end()) return;
    const auto bus_id = std::to_string(kBus) + "-" + std::to_string(found->second);
    numbers_.erase(found);
    loop_.post([this, bus_id] {
        auto found = exports_.find(bus_id);
        if (found == exports_.end()) return;
        auto exported = found->second;
        exports_.erase(found);
        exported->removed = true;
        // Without a connection there are no URBs to fail.
        if (!exported->link) return;
        // The transfers under way fail first; the connection ends once they are sent.
        for (auto& reply : exported->device->pulled()) exported->outgoing.push_back(std::move(reply));
        // Cancelling the timer keeps a pending look from running; `pump` also returns once
        // `removed` is set.
        exported->timer.cancel();
        write_next(exported);
    });
}

std::string Exporter::paths(const sim::Device& device) {
    std::string answer = "ok";
    for (const auto& path : device.paths) answer += " " + path;
    return answer;
}

std::string Exporter::grant(const sim::Device&) { return "err the kernel's udev gives the seat its access here"; }

asio::awaitable<void> Exporter::accept() {
    for (;;) {
        std::error_code ec;
        auto socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // An accept error, such as the acceptor closing, ends the accepting.
        if (ec) co_return;
        asio::co_spawn(loop_.executor(), session(std::move(socket)), asio::detached);
    }
}

// An operation: the device list (and the connection ends), or an import (and the
// connection is the device's from then on).
asio::awaitable<void> Exporter::session(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    std::array<std::uint8_t, kOperationHeaderSize> head{};
    co_await asio::async_read(socket, asio::buffer(head), on_error);
    if (ec) co_return;
    const auto operation = read_operation(head);
    Bytes reply;
    if (operation.code == kRequestDeviceList) {
        std::vector<DeviceRecord> listed;
        for (const auto& [bus_id, exported] : exports_)
            if (!exported->link) listed.push_back(exported->record());
        put_operation(reply, kReplyDeviceList, 0);
        // The count as a 32-bit big-endian number: three devices give 00 00 00 03.
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(listed.size() >> shift));
        for (const auto& record : listed) put_device(reply, record, true);
        co_await asio::async_write(socket, asio::buffer(reply), on_error);
        co_return;
    }
    if (operation.code != kRequestImport) co_return;
    std::array<std::uint8_t, kBusIdSize> bus_id{};
    co_await asio::async_read(socket, asio::buffer(bus_id), on_error);
    if (ec) co_return;
    const auto found = exports_.find(read_bus_id(bus_id));
    // Status 1 refuses an unknown bus id or one already imported.
    if (found == exports_.end() || found->second->link) {
        put_operation(reply, kReplyImport, 1);
        co_await asio::async_write(socket, asio::buffer(reply), on_error);
        co_return;
    }
    auto exported = found->second;
    put_operation(reply, kReplyImport, 0);
    put_device(reply, exported->record(), false);
    co_await asio::async_write(socket, asio::buffer(reply), on_error);
    // Checked again after the write: the device may have been unplugged or imported by another
    // session meanwhile.
    if (ec || exported->removed || exported->link) co_return;
    exported->link.emplace(std::move(socket));
    // The incremented `links` is this connection's number; `serve` stops once it changes.
    co_await serve(exported, ++exported->links);
}

// The URB commands of one imported device, until the connection ends.
asio::awaitable<void> Exporter::serve(std::shared_ptr<Export> exported, std::uint64_t link) {
    std::error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    // False once `hang_up` bumped `links` or the socket went.
    const auto current = [&] { return exported->links == link && exported->link; };
    while (current()) {
        std::array<std::uint8_t, kUrbHeaderSize> head{};
        co_await asio::async_read(*exported->link, asio::buffer(head), on_error);
        if (ec || !current()) break;
        auto command = read_command(head);
        if (!command) {
            console::err(exported->name + ": " + command.error().text + "; hanging up");
            break;
        }
        if (auto* submit = std::get_if<Submit>(&*command)) {
            // Direction 0 is OUT: its transfer buffer follows the header; IN URBs carry none.
            Bytes data(submit->direction == 0 ? submit->length : 0);
            if (!data.empty()) co_await asio::async_read(*exported->link, asio::buffer(data), on_error);
            if (ec || !current()) break;
            exported->device->submit(*submit, std::move(data), Clock::now());
        } else {
            // An unlink's reply is queued at once, behind replies already waiting.
            exported->outgoing.push_back(exported->device->unlink(std::get<Unlink>(*command)));
        }
        // A pump after every command sends at once whatever became answerable.
        pump(exported);
    }
    // Hangs up only if this connection is still the current one; one already ended is left alone.
    if (current()) hang_up(*exported);
}

void Exporter::pump(const std::shared_ptr<Export>& exported) {
    // Without a link nothing can be sent; `unplug` drains a removed export itself.
    if (!exported->link || exported->removed) return;
    for (auto& reply : exported->device->due(Clock::now())) exported->outgoing.push_back(std::move(reply));
    write_next(exported);
    // One timer per export: a cancelled wait ends with an error code, which its handler ignores.
    exported->timer.cancel();
    if (auto next = exported->device->next_look()) {
        exported->timer.expires_at(*next);
        exported->timer.async_wait([this, weak = std::weak_ptr<Export>(exported)](std::error_code ec) {
            if (auto exported = weak.lock(); !ec && exported) pump(exported);
        });
    }
}

void Exporter::write_next(const std::shared_ptr<Export>& exported) {
    // One write in flight at a time; its completion starts the next.
    if (exported->writing || !exported->link) return;
    if (exported->outgoing.empty()) {
        if (exported->removed) hang_up(*exported);
        return;
    }
    exported->writing = true;
    // `push_back` on a deque keeps references to existing elements, so the front buffer stays
    // valid while more replies queue.
    asio::async_write(*exported->link, asio::buffer(exported->outgoing.front()),
                      [this, exported, link = exported->links](std::error_code ec, std::size_t) {
                          exported->writing = false;
                          // After a hang-up `outgoing` was cleared, so nothing is popped.
                          if (exported->links != link) return;  // hung up meanwhile
                          if (ec) return hang_up(*exported);
                          exported->outgoing.pop_front();
                          write_next(exported);
                      });
}

// The connection ends (the host detached, or the device was unplugged): to the kernel, a
// pulled cable.
void Exporter::hang_up(Export& exported) {
    // Bumped first, so the reads, writes and timers of this connection see it is over.
    ++exported.links;
    if (exported.link) {
        std::error_code ignored;
        exported.link->shutdown(asio::socket_base::shutdown_both, ignored);
        exported.link->close(ignored);
        exported.link.reset();
    }
    exported.timer.cancel();
    exported.outgoing.clear();
    // The device drops whatever URBs it held and stops polling.
    exported.device->disconnected();
}

// Imports the device into the local kernel, as `usbip attach` does: an import over a
// connection to this server, whose socket then goes to vhci-hcd.
asio::awaitable<void> Exporter::attach(std::shared_ptr<Export> exported) {
    std::error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    const auto failed = [&](const std::string& why) { console::err(exported->name + ": not attached: " + why); };
    // The port the device had, once the kernel let go of it: a re-plug comes back where it was.
    std::optional<unsigned> preferred;
    // This bus id was attached before: its old port is preferred, checked every 10 ms for up to
    // kPortWait; if it is still not free, the attach goes ahead with the preference anyway.
    if (auto last = vhci_ports_.find(exported->bus_id); last != vhci_ports_.end()) {
        preferred = last->second;
        asio::steady_timer wait(loop_.context());
        for (const auto until = Clock::now() + kPortWait; Clock::now() < until;) {
            const auto ports = vhci_ports();
            if (std::any_of(ports.begin(), ports.end(), [&](const VhciPort& port) {
                    return port.port == *preferred && port.status == kVhciPortFree;
                }))
                break;
            wait.expires_after(10ms);
            co_await wait.async_wait(on_error);
        }
    }
    // Unplugged during the wait.
    if (exported->removed) co_return;
    asio::ip::tcp::socket socket(loop_.context());
    // Connects to this server's own acceptor, so a session on this loop serves the import.
    co_await socket.async_connect(acceptor_->local_endpoint(), on_error);
    if (ec) co_return failed("connecting to the USB/IP port: " + ec.message());
    Bytes request;
    put_operation(request, kRequestImport, 0);
    put_bus_id(request, exported->bus_id);
    co_await asio::async_write(socket, asio::buffer(request), on_error);
    std::array<std::uint8_t, kOperationHeaderSize + kDeviceRecordSize> reply{};
    // The header alone first: a refusal carries no device record.
    if (!ec) co_await asio::async_read(socket, asio::buffer(reply, kOperationHeaderSize), on_error);
    if (ec) co_return failed("importing: " + ec.message());
    if (read_operation(std::span(reply).first<kOperationHeaderSize>()).status != 0)
        co_return;  // unplugged meanwhile, or imported by another host
    co_await asio::async_read(socket, asio::buffer(reply.data() + kOperationHeaderSize, kDeviceRecordSize), on_error);
    if (ec) co_return failed("importing: " + ec.message());
    auto port = attach_to_vhci(socket.native_handle(), device_id(exported->number), kSpeedFull, preferred);
    if (!port) co_return failed(port.error().text);
    // Kept for the next attach of the same bus id, so a re-plug asks for this port.
    vhci_ports_[exported->bus_id] = *port;
    // The kernel holds the connection now; this end of it goes.
}

}  // namespace usbip
