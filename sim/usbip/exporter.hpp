#pragma once

// The simulator's devices as USB devices over USB/IP: a server on 127.0.0.1 (port 3240,
// USB/IP's own, by default) that lists them and lets a host import them, as `usbipd`
// does for real devices; with `attach`, it imports each device itself into the local
// kernel's vhci-hcd as it is plugged, into the USB port it had before if that is free.
// Unplugging closes the device's connection: to the kernel, a pulled cable. A device the
// host detaches is exported again for the next import.
//
// One thread ("qv-usbip") owns every export and connection; the simulator's calls and
// the firmware's changes reach it through its queue.

#include "exported_device.hpp"
#include "runtime/loop.hpp"
#include "simulator.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <map>
#include <memory>

namespace usbip {

class Exporter final : public sim::Port {
public:
    struct Options {
        unsigned short port = 3240;
        bool attach = false;
    };
    // Listens at once: the exporter, or why it cannot.
    static rt::Result<std::shared_ptr<Exporter>> start(Options options);
    explicit Exporter(Options options) : options_(options) {}
    ~Exporter() override;
    // The USB/IP port it listens on (the one asked for, or the one the system gave for 0).
    unsigned short port() const { return options_.port; }

    void plug(const std::shared_ptr<sim::Device>& device, const Schedule& schedule) override;
    void unplug(sim::Device& device) override;
    // The device's bus id ("1-N"), which `usbip attach -b` takes.
    std::string paths(const sim::Device& device) override;
    std::string grant(const sim::Device& device) override;

private:
    struct Export;
    asio::awaitable<void> accept();
    asio::awaitable<void> session(asio::ip::tcp::socket socket);
    asio::awaitable<void> serve(std::shared_ptr<Export> exported, std::uint64_t link);
    asio::awaitable<void> attach(std::shared_ptr<Export> exported);
    // Hands the replies that are due to the writer; sets the timer for the next.
    void pump(const std::shared_ptr<Export>& exported);
    void write_next(const std::shared_ptr<Export>& exported);
    void hang_up(Export& exported);

    Options options_;
    rt::Loop loop_{"qv-usbip"};
    std::optional<asio::ip::tcp::acceptor> acceptor_;         // on the loop from here on
    std::map<std::string, std::shared_ptr<Export>> exports_;  // by bus id
    std::map<std::string, unsigned> vhci_ports_;              // by bus id: where each device was attached last
    std::map<std::string, unsigned> numbers_;                 // by device name, under the simulator's lock
};

}  // namespace usbip
