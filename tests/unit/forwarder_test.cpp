/*
 * Tests that the forwarders between a broadcast channel and a client stream keep serving after the
 * stream was too slow and the channel dropped messages. Each test registers one stream as a
 * watcher and stalls it by sending more than the stream's queue holds. It then overflows the
 * channel's history of 32 and checks what arrives afterwards.
 */
#include "block_on.hpp"
#include "grpc_server/driver_service.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A change event whose other members are left null and empty.
qv::DevEvent change() { return {qv::DevEvent::Kind::Change, nullptr, {}}; }

}  // namespace

// A forwarder held up by a slow stream falls behind its channel; it must go on serving.
TEST(Forwarders, DeviceListForwarderThatFellBehindSendsAFreshListAndGoesOn) {
    rt::Runtime runtime(2);
    auto [events, first] = rt::Broadcast<qv::DevEvent>::make(32);
    auto list = std::make_shared<rpc::WatcherList<driver::DeviceList>>();
    auto [stream_sender, stream] = rt::BoundedQueue<driver::DeviceList>::make(rpc::kStreamQueueCapacity);
    block_on(runtime, rpc::register_watcher(list, std::move(stream_sender)));
    std::atomic<int> devices = 0;
    // The snapshot reads devices on each call, so every update shows the count at the moment the
    // forwarder built it.
    runtime.spawn(rpc::dev_list_forwarder(std::move(first), [&devices] {
        rpc::DeviceSnapshot snapshot;
        for (int i = 0; i < devices; ++i) snapshot.Add()->set_path("p" + std::to_string(i));
        return snapshot;
    }, list));

    // Four updates fill the stream's queue and the fifth holds the forwarder; 40 more
    // overflow the channel's history of 32.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(events.send(change()));
    // Gives the forwarder time to take the first five events and block on the full stream before
    // the channel overflows.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(events.send(change()));
    devices = 3;
    // These five updates were built before devices changed, so they list no devices.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(block_on(runtime, stream.recv())->dev_list_size(), 0);

    // Then a fresh list for the lag report and the 32 updates still held, all current.
    for (int i = 0; i < 1 + 32; ++i) {
        auto update = block_on(runtime, stream.recv());
        ASSERT_TRUE(update);
        EXPECT_EQ(update->dev_list_size(), 3);
        EXPECT_EQ(update->type(), driver::Change);
    }
    devices = 4;
    ASSERT_TRUE(events.send({qv::DevEvent::Kind::Add, nullptr, {}}));
    auto added = block_on(runtime, stream.recv());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->type(), driver::Add);
    EXPECT_EQ(added->dev_list_size(), 4);
}

TEST(Forwarders, VendorForwarderThatFellBehindGoesOnWithTheNextMessage) {
    rt::Runtime runtime(2);
    auto [messages, first] = rt::Broadcast<qv::VenderMsg>::make(32);
    auto list = std::make_shared<rpc::WatcherList<driver::VenderRaw>>();
    auto [stream_sender, stream] = rt::BoundedQueue<driver::VenderRaw>::make(rpc::kStreamQueueCapacity);
    block_on(runtime, rpc::register_watcher(list, std::move(stream_sender)));
    runtime.spawn(rpc::vender_forwarder(std::move(first), list));

    auto send = [&messages](int i) {
        return messages.send(qv::VenderMsg{{}, {}, {0x05, 0x05, 0, static_cast<std::uint8_t>(i)}}).ok();
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(i));
    std::this_thread::sleep_for(100ms);
    for (int i = 5; i < 45; ++i) ASSERT_TRUE(send(i));
    std::vector<int> seen;
    for (int i = 0; i < 5 + 32; ++i) seen.push_back(static_cast<std::uint8_t>(block_on(runtime, stream.recv())->raw()[3]));
    EXPECT_EQ(seen[4], 4);
    // Of the 40 messages sent during the stall, only the newest 32, numbered 13 to 44, remained in
    // the channel's history.
    EXPECT_EQ(seen[5], 13);  // 5 to 12 were lost
    EXPECT_EQ(seen.back(), 44);

    ASSERT_TRUE(messages.send(qv::VenderMsg{{}, {}, {0x05, 0x0F, 0x01, 0x00}}));
    // A message sent after the lag goes through unchanged, byte for byte.
    EXPECT_EQ(block_on(runtime, stream.recv())->raw(), std::string("\x05\x0f\x01\x00", 4));
}
