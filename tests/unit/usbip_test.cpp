// The USB/IP keyboard server without a kernel: the wire format, what a device's endpoints
// do with URBs (descriptors, feature reports held by a stall, unlinks, paced input
// reports, a pulled cable), and the server's operations over a real socket.

#include "exported_device.hpp"
#include "exporter.hpp"
#include "vhci.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <thread>

using namespace std::chrono_literals;
using usbip::Bytes;
using usbip::Clock;

namespace {

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

std::uint32_t big32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

// A CMD_SUBMIT header as the kernel's vhci-hcd sends it.
Bytes submit_header(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t endpoint, std::uint32_t length,
                    std::array<std::uint8_t, 8> setup = {}) {
    Bytes out;
    for (std::uint32_t field : {1u, seqnum, 0x10002u, direction, endpoint, 0u, length, 0u, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(field >> shift));
    out.insert(out.end(), setup.begin(), setup.end());
    return out;
}

Bytes padded(std::initializer_list<std::uint8_t> head) {
    Bytes out(head);
    out.resize(64);
    return out;
}

usbip::Command command_of(const Bytes& header) {
    return usbip::read_command(std::span<const std::uint8_t, usbip::kUrbHeaderSize>(header.data(), 48)).value();
}

// A CMD_UNLINK of URB `victim`.
usbip::Unlink unlink_of(std::uint32_t seqnum, std::uint32_t victim) {
    Bytes header = submit_header(seqnum, 0, 0, 0);
    header[3] = 2;
    for (int i = 0; i < 4; ++i) header[20 + i] = static_cast<std::uint8_t>(victim >> (24 - 8 * i));
    return std::get<usbip::Unlink>(command_of(header));
}

usbip::Submit submit_of(const Bytes& header) { return std::get<usbip::Submit>(command_of(header)); }

std::array<std::uint8_t, 8> setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                  std::uint16_t length) {
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// What a reply says: status, actual length, data.
struct Reply {
    std::uint32_t command, seqnum;
    std::int32_t status;
    std::uint32_t length;
    Bytes data;
};
Reply reply_of(const Bytes& bytes) {
    return {big32(bytes, 0), big32(bytes, 4), static_cast<std::int32_t>(big32(bytes, 20)), big32(bytes, 24),
            Bytes(bytes.begin() + 48, bytes.end())};
}

TEST(UsbipWire, CommandsAndRepliesAreLaidOutAsTheKernelReadsThem) {
    const auto submit = submit_of(submit_header(7, 1, 0, 64, setup(0xA1, 1, 0x0300, 2, 64)));
    EXPECT_EQ(submit.seqnum, 7u);
    EXPECT_EQ(submit.direction, 1u);
    EXPECT_EQ(submit.length, 64u);
    EXPECT_EQ(submit.setup.request_type, 0xA1);
    EXPECT_EQ(submit.setup.value, 0x0300);  // little-endian, as USB has it
    EXPECT_EQ(submit.setup.index, 2);

    EXPECT_EQ(unlink_of(9, 0x01020304).victim, 0x01020304u);
    Bytes unknown = submit_header(9, 0, 0, 0);
    unknown[3] = 5;
    EXPECT_FALSE(usbip::read_command(std::span<const std::uint8_t, 48>(unknown.data(), 48)));

    const auto in = usbip::reply_submit(7, 0, Bytes{1, 2, 3}, 0);
    ASSERT_EQ(in.size(), 51u);
    EXPECT_EQ(reply_of(in).command, 3u);
    EXPECT_EQ(reply_of(in).length, 3u);
    EXPECT_EQ(reply_of(in).data, (Bytes{1, 2, 3}));
    const auto stalled = usbip::reply_unlink(9, usbip::kUnlinked);
    EXPECT_EQ(stalled.size(), 48u);
    EXPECT_EQ(reply_of(stalled).status, -104);

    Bytes record;
    usbip::put_device(
        record, {"/sys/x", "1-2", 1, 2, usbip::kSpeedFull, 0xFFF0, 0x0001, 0x0100, 1, {{3, 0, 0}, {3, 1, 1}}}, true);
    ASSERT_EQ(record.size(), 312u + 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[256])), "1-2");
    EXPECT_EQ(big32(record, 288 + 12) >> 16, 0xFFF0u);  // after bus, device and speed
    EXPECT_EQ(record[311], 2);                          // interfaces
    EXPECT_EQ((std::array{record[316], record[317], record[318]}), (std::array<std::uint8_t, 3>{3, 1, 1}));
}

TEST(UsbipWire, VhciStatusFilesListTheirPorts) {
    const auto ports = usbip::read_vhci_ports(
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 006 002 00010002 000003 1-2\n"
        "hs  0001 004 000 00000000 000000 0-0\n"
        "ss  0015 004 000 00000000 000000 0-0\n");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ((std::tuple{ports[1].hub, ports[1].port, ports[1].status}), (std::tuple{"hs", 1u, usbip::kVhciPortFree}));
    EXPECT_EQ(ports[2].hub, "ss");
}

// A wired keyboard with its vendor interface, as one plug makes them.
class ExportedKeyboard : public ::testing::Test {
protected:
    ExportedKeyboard() {
        device.kind = "keyboard";
        device.name = "k1";
        device.id = {0xFFF0, 0x0001};
        keyboard = std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"", 0xFFF0, 1, 1, 6, 0, false, {}},
                                                        sim::KeyboardModel{});
        vendor = std::make_shared<sim::VendorInterface>(qv::HidInterface{"", 0xFFF0, 1, 0xFFFF, 1, 1, false, {}});
        device.interfaces = {keyboard, vendor};
        device.command = keyboard;
        device.vendor = vendor;
        exported = std::make_unique<usbip::ExportedDevice>(device);
    }

    std::vector<Reply> submit(const Bytes& header, Bytes data = {}, Clock::time_point at = Clock::now()) {
        exported->submit(submit_of(header), std::move(data), at);
        return due(at);
    }
    std::vector<Reply> due(Clock::time_point at) {
        std::vector<Reply> replies;
        for (const auto& bytes : exported->due(at)) replies.push_back(reply_of(bytes));
        return replies;
    }
    Bytes feature_out(std::uint32_t seqnum) {
        return submit_header(seqnum, 0, 0, 64, setup(0x21, 9, 0x0300, 0, 64));  // SET_REPORT, feature
    }

    sim::Device device;
    std::shared_ptr<sim::WiredKeyboard> keyboard;
    std::shared_ptr<sim::VendorInterface> vendor;
    std::unique_ptr<usbip::ExportedDevice> exported;
};

TEST_F(ExportedKeyboard, DescriptorsAnswerTheHostsRequestsAndTheRestStalls) {
    // The first request of an enumeration takes 8 bytes of the device descriptor.
    auto replies = submit(submit_header(1, 1, 0, 8, setup(0x80, 6, 0x0100, 0, 8)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64}));
    replies = submit(submit_header(2, 1, 0, 255, setup(0x80, 6, 0x0200, 0, 255)));
    const auto& configuration = replies.at(0).data;
    ASSERT_GE(configuration.size(), 9u);
    EXPECT_EQ(configuration.size(), std::size_t(configuration[2] | configuration[3] << 8));  // wTotalLength
    EXPECT_EQ(configuration[4], 2);                                                          // interfaces
    // The vendor interface's report descriptor: usage page FFFF, usage 1, a 64-byte input report.
    replies = submit(submit_header(3, 1, 0, 255, setup(0x81, 6, 0x2200, 1, 255)));
    const auto& report = replies.at(0).data;
    EXPECT_EQ(Bytes(report.begin(), report.begin() + 5), (Bytes{0x06, 0xFF, 0xFF, 0x09, 0x01}));
    const Bytes input_of_64 = {0x95, 0x40, 0x81};  // Report Count (64), Input
    EXPECT_NE(std::search(report.begin(), report.end(), input_of_64.begin(), input_of_64.end()), report.end());
    // The serial number is the device's name.
    replies = submit(submit_header(4, 1, 0, 255, setup(0x80, 6, 0x0303, 0x0409, 255)));
    EXPECT_EQ(replies.at(0).data, (Bytes{6, 3, 'k', 0, '1', 0}));

    for (const auto& unknown : {setup(0x80, 6, 0x0600, 0, 10),  // device qualifier: a full-speed device has none
                                setup(0xA1, 1, 0x0300, 1, 64),  // a feature report of the vendor interface
                                setup(0x21, 9, 0x0200, 0, 1),   // an output report of the command interface
                                setup(0x40, 0x55, 0, 0, 0)})    // a vendor request
        EXPECT_EQ(submit(submit_header(5, 1, 0, 64, unknown)).at(0).status, usbip::kStalled);
}

TEST_F(ExportedKeyboard, AFeatureReportReachesTheFirmwareWhenTheStallIsOverAndAnUnlinkTakesItBack) {
    const auto start = Clock::now();
    keyboard->set_stall(100ms);
    EXPECT_TRUE(submit(feature_out(1), padded({0x8F}), start).empty());
    EXPECT_EQ(exported->next_look(), start + 100ms);
    EXPECT_TRUE(keyboard->in_transfer());
    // A request behind it waits its turn, as control transfers go one at a time.
    EXPECT_TRUE(submit(submit_header(2, 1, 0, 64, setup(0xA1, 1, 0x0300, 0, 64)), {}, start + 10ms).empty());
    auto replies = due(start + 100ms);
    ASSERT_EQ(replies.size(), 1u);  // the read waits its own 100 ms from when it came to the front
    EXPECT_EQ((std::tuple{replies[0].seqnum, replies[0].status, replies[0].length}), (std::tuple{1u, 0, 64u}));
    replies = due(start + 200ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data[0], 0x8F);  // the answer to the frame: the keyboard's id follows
    EXPECT_EQ(keyboard->written().size(), 1u);

    // The kernel gives up on one: it never reaches the firmware.
    EXPECT_TRUE(submit(feature_out(3), padded({0x05}), start + 300ms).empty());
    auto answer = reply_of(exported->unlink(unlink_of(4, 3)));
    EXPECT_EQ((std::tuple{answer.command, answer.seqnum, answer.status}), (std::tuple{4u, 4u, usbip::kUnlinked}));
    EXPECT_TRUE(due(start + 10s).empty());
    EXPECT_FALSE(keyboard->in_transfer());
    EXPECT_EQ(keyboard->written().size(), 1u);
}

TEST_F(ExportedKeyboard, InputReportsGoOnePerIntervalInOrderWhileTheHostPolls) {
    const auto start = Clock::now();
    vendor->push_report({9, 1});  // nobody polls yet: lost
    EXPECT_TRUE(submit(submit_header(1, 1, 2, 64), {}, start).empty());
    submit(submit_header(2, 1, 2, 64), {}, start);
    for (std::uint8_t n = 2; n < 5; ++n) vendor->push_report({9, n});
    auto replies = due(start);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, padded({9, 2}));  // the report as its descriptor declares it
    EXPECT_EQ(exported->next_look(), start + 1ms);
    replies = due(start + 1ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data[1], 3);
    // No URB is waiting now: the next report waits in the device until the host asks again.
    EXPECT_TRUE(due(start + 5ms).empty());
    replies = submit(submit_header(3, 1, 2, 64), {}, start + 5ms);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data[1], 4);

    // The host closes its handle: its URB is unlinked, polling stops, reports are lost.
    submit(submit_header(4, 1, 2, 64), {}, start + 6ms);
    exported->unlink(unlink_of(5, 4));
    vendor->push_report({9, 9});
    EXPECT_TRUE(submit(submit_header(6, 1, 2, 64), {}, start + 10ms).empty());
}

TEST_F(ExportedKeyboard, APulledCableFailsEveryTransferUnderWay) {
    keyboard->set_stall(1h);
    submit(feature_out(1), padded({0x05}));
    submit(submit_header(2, 1, 1, 64));  // the command interface's interrupt endpoint: never answers
    submit(submit_header(3, 1, 2, 64));
    std::vector<std::pair<std::uint32_t, std::int32_t>> failed;
    for (const auto& bytes : exported->pulled()) failed.emplace_back(reply_of(bytes).seqnum, reply_of(bytes).status);
    EXPECT_EQ(failed, (std::vector<std::pair<std::uint32_t, std::int32_t>>{
                          {1, usbip::kProtocolError}, {2, usbip::kProtocolError}, {3, usbip::kProtocolError}}));
    EXPECT_FALSE(keyboard->in_transfer());
    EXPECT_TRUE(keyboard->written().empty());
}

// A USB/IP client's side of a connection, blocking.
class Connection {
public:
    explicit Connection(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    Bytes receive(std::size_t size) {
        Bytes bytes(size);
        asio::read(socket_, asio::buffer(bytes));
        return bytes;
    }
    // Whether the server closed the connection (reads nothing more).
    bool closed() {
        std::error_code ec;
        std::uint8_t byte;
        asio::read(socket_, asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// The bus ids and vendor ids the device list names.
std::vector<std::pair<std::string, std::uint16_t>> device_list(unsigned short port) {
    Connection list(port);
    Bytes request;
    usbip::put_operation(request, usbip::kRequestDeviceList, 0);
    list.send(request);
    const auto head = list.receive(12);
    EXPECT_EQ(big32(head, 0), 0x01110005u);
    std::vector<std::pair<std::string, std::uint16_t>> devices;
    for (auto count = big32(head, 8); count > 0; --count) {
        const auto record = list.receive(usbip::kDeviceRecordSize);
        devices.emplace_back(reinterpret_cast<const char*>(&record[256]), big32(record, 300) >> 16);
        list.receive(4 * record[311]);  // its interfaces
    }
    return devices;
}

TEST(UsbipExporter, ListsImportsAndServesADeviceAndHangsUpWhenItIsUnplugged) {
    auto exporter = usbip::Exporter::start({0, false});
    ASSERT_TRUE(exporter) << exporter.error().text;
    const auto port = (*exporter)->port();
    sim::Simulator simulator(*exporter, false);
    ASSERT_EQ(simulator.command("keyboard k1"), "ok");
    const auto deadline = Clock::now() + 10s;
    while (device_list(port).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(device_list(port), (std::vector<std::pair<std::string, std::uint16_t>>{{"1-1", 0xFFF0}}));
    EXPECT_EQ(simulator.command("paths k1"), "ok 1-1");

    Connection host(port);
    Bytes request;
    usbip::put_operation(request, usbip::kRequestImport, 0);
    usbip::put_bus_id(request, "1-1");
    host.send(request);
    auto reply = host.receive(8 + usbip::kDeviceRecordSize);
    EXPECT_EQ(big32(reply, 0), 0x01110003u);
    EXPECT_EQ(big32(reply, 4), 0u);
    EXPECT_TRUE(device_list(port).empty());  // imported: not offered again
    Connection second(port);
    second.send(request);
    EXPECT_EQ(big32(second.receive(8), 4), 1u);

    host.send(submit_header(1, 1, 0, 18, setup(0x80, 6, 0x0100, 0, 18)));
    const auto descriptor = reply_of(host.receive(48 + 18));
    EXPECT_EQ((std::tuple{descriptor.command, descriptor.seqnum, descriptor.status}), (std::tuple{3u, 1u, 0}));
    EXPECT_EQ(Bytes(descriptor.data.begin() + 8, descriptor.data.begin() + 12), (Bytes{0xF0, 0xFF, 0x01, 0x00}));

    // A transfer under way fails when the cable is pulled; then the connection ends.
    ASSERT_EQ(simulator.command("stall k1 3600000"), "ok");
    host.send(submit_header(2, 0, 0, 64, setup(0x21, 9, 0x0300, 0, 64)) + Bytes(64, 0));
    while (simulator.command("pending k1") != "ok 1") std::this_thread::sleep_for(1ms);
    ASSERT_EQ(simulator.command("unplug k1"), "ok");
    const auto failed = reply_of(host.receive(48));
    EXPECT_EQ((std::tuple{failed.seqnum, failed.status}), (std::tuple{2u, usbip::kProtocolError}));
    EXPECT_TRUE(host.closed());
    EXPECT_TRUE(device_list(port).empty());
}

}  // namespace
