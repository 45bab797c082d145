"""The service on simulated keyboards, end to end: the simulator executable, its control
port, and a real gRPC client over TCP."""

import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import SimulatorCase, load_stubs

pb, pb_grpc = load_stubs()


def paths(device_list):
    return [device.path for device in device_list.dev_list]


def padded(*values):
    return bytes(values) + bytes(64 - len(values))


class SimulatorTest(SimulatorCase):
    def plug(self, kind, name, *options, registered=("kbd", "vendor")):
        """Plugs a device and waits until the service lists its interfaces."""
        watcher = self.watch()
        self.control(" ".join((kind, name) + options))
        wanted = {f"sim/{name}/{interface}" for interface in registered}
        watcher.wait_for(lambda l: wanted <= set(paths(l)))
        watcher.cancel()
        self.streams.remove(watcher)

    def test_empty_system_starts_with_an_empty_init_list(self):
        first = self.watch().wait_for(lambda l: True)
        self.assertEqual(first.type, pb.Init)
        self.assertEqual(first.SerializeToString(), b"")

    def test_keyboard_appears_on_every_stream_in_the_same_order_and_leaves(self):
        streams = [self.watch(), self.watch()]
        for stream in streams:
            stream.wait_for(lambda l: l.type == pb.Init)
        self.control("keyboard k1")
        both = {"sim/k1/kbd", "sim/k1/vendor"}
        for stream in streams:
            full = stream.wait_for(lambda l: set(paths(l)) == both)
            self.assertEqual(full.type, pb.Add)
        keyboard = next(d for d in full.dev_list if d.path == "sim/k1/kbd")
        self.assertEqual((keyboard.dev_type, keyboard.id), (pb.PxrKeyboard, 0x12345678))
        self.assertEqual(next(d for d in full.dev_list if d.path == "sim/k1/vendor").dev_type, pb.PxrVender)
        self.assertEqual([(l.type, paths(l)) for l in streams[0].snapshot()],
                         [(l.type, paths(l)) for l in streams[1].snapshot()])

        self.control("unplug k1")
        for stream in streams:
            removed = stream.wait_for(lambda l: l.type == pb.Remove)
            self.assertEqual(paths(removed), [])
        time.sleep(0.3)
        for stream in streams:  # one per vanished interface, each the whole (empty) list
            self.assertEqual([paths(l) for l in stream.snapshot() if l.type == pb.Remove], [[], []])

    def test_a_refresh_during_registration_does_not_register_the_path_again(self):
        stream = self.watch()
        self.control("receiver r1 vendor=0 polls=6")  # its id takes seconds to read
        time.sleep(0.8)  # the first refresh is under way
        self.control("keyboard k2 vendor=0")  # a second refresh while r1 is still opening
        stream.wait_for(lambda l: {"sim/r1/kbd", "sim/k2/kbd"} <= set(paths(l)), timeout=15)
        time.sleep(1)
        for update in stream.snapshot():
            self.assertLessEqual(paths(update).count("sim/r1/kbd"), 1, paths(update))
        self.assertEqual(len(self.service.wait_for_count(lambda l: l.startswith("id ====  "), 2)), 2)

    def test_receiver_keyboard_switched_off_gives_one_change(self):
        stream = self.watch()
        self.control("receiver r1 vendor=0 battery=80")
        online = stream.wait_for(lambda l: l.type == pb.Change and l.dev_list[0].is_online, timeout=8)
        keyboard = online.dev_list[0]
        self.assertTrue(keyboard.is24)
        self.assertEqual(keyboard.battery, 80)
        self.assertLess(keyboard.id, 0)  # bit 31: behind a receiver
        self.assertEqual(keyboard.id & 0xFFFFFFFF, 0x92345678)

        self.control("power r1 off")
        offline = stream.wait_for(lambda l: l.type == pb.Change and not l.dev_list[0].is_online, timeout=8)
        self.assertEqual(offline.dev_list[0].path, "sim/r1/kbd")
        time.sleep(4.5)  # two more polls with the same state
        self.assertEqual(sum(1 for l in stream.snapshot() if l.type == pb.Change and not l.dev_list[0].is_online), 1)

    def test_relay_to_a_wired_keyboard(self):
        self.plug("keyboard", "k1")
        self.control("clear k1")
        for check_sum_type in (0, 7, -1):
            self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/k1/kbd", msg=b"\x05\x01",
                                                          check_sum_type=check_sum_type)).err, "")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/k1/kbd", msg=b"\x05\x01\0\0\0\0\0\0\x55",
                                                      check_sum_type=1)).err, "")
        frames = self.control.frames("k1")
        self.assertEqual(frames[:3], [padded(0x05, 0x01, 0, 0, 0, 0, 0, 0xF9)] * 3)
        self.assertEqual(frames[3], padded(0x05, 0x01, 0, 0, 0, 0, 0, 0, 0xF9))
        answer = self.stub.readMsg(pb.ReadMsg(device_path="sim/k1/kbd"))
        self.assertEqual((answer.err, answer.msg), ("", padded(0x05, 0x01, 0, 0, 0, 0, 0, 0, 0xF9)))
        self.service.wait_for_line(lambda l: l.startswith("Got a request: "))

        long = self.stub.sendMsg(pb.SendMsg(device_path="sim/k1/kbd", msg=bytes(65)))
        self.assertEqual(long.err, "cmd buf lenthg > 64")

    def test_callers_on_connections_of_their_own_are_all_answered(self):
        self.plug("keyboard", "k1", "vendor=0", registered=("kbd",))
        errors = []

        def caller():
            channel = self.service.channel()
            stub = pb_grpc.DriverGrpcStub(channel)
            for _ in range(150):
                errors.append(stub.sendMsg(pb.SendMsg(device_path="sim/k1/kbd", msg=b"\x85\x01"), timeout=10).err)
            channel.close()
        with ThreadPoolExecutor(8) as pool:
            for future in [pool.submit(caller) for _ in range(8)]:
                future.result()
        self.assertEqual(errors, [""] * 1200)

    def test_relay_to_a_receiver_keyboard_goes_through_the_handshake(self):
        self.plug("receiver", "r1", "polls=2", "vendor=0", registered=("kbd",))
        self.control("clear r1")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/r1/kbd", msg=b"\x05\x01", check_sum_type=2)).err, "")
        frames = [f[0] for f in self.control.frames("r1")]
        command = frames.index(0x05)
        # State queries until the keyboard is ready, the frame, state queries until it settled.
        self.assertGreaterEqual(frames[:command].count(0xFB), 1)
        self.assertGreaterEqual(frames[command + 1:].count(0xFB), 1)
        self.assertEqual(set(frames) - {0xFB}, {0x05})

        self.control("clear r1")
        answer = self.stub.readMsg(pb.ReadMsg(device_path="sim/r1/kbd"))
        self.assertEqual((answer.err, answer.msg), ("", padded(0x05, 0x01)))
        frames = [f[0] for f in self.control.frames("r1")]
        self.assertEqual(frames[-1], 0xFC)
        self.assertEqual(set(frames[:-1]), {0xFB})

        self.control("power r1 off")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/r1/kbd", msg=b"\x05")).err, "dev is not online")

    def test_relay_to_a_boot_keyboard_is_one_raw_report(self):
        self.plug("boot", "b1", registered=("boot",))
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/b1/boot", msg=b"\x01\x02\x03")).err, "")
        self.assertEqual(self.control.frames("b1"), [padded(1, 2, 3, 0, 0, 0, 0, 0xF9)])
        answer = self.stub.readMsg(pb.ReadMsg(device_path="sim/b1/boot"))
        self.assertEqual((answer.err, answer.msg), ("", padded(1, 2, 3, 0, 0, 0, 0, 0xF9)))

    def test_a_command_interface_on_interface_2_is_the_one_served(self):
        # Interface 0 is a plain keyboard with the same ids: the table's row names interface 2.
        self.plug("keyboard", "k3", "pid=0003", "command=2")
        self.assertEqual(self.control("paths k3"), "sim/k3/keys sim/k3/vendor sim/k3/kbd")
        self.assertEqual(set(paths(self.watch().wait_for(lambda l: True))), {"sim/k3/kbd", "sim/k3/vendor"})
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/k3/kbd", msg=b"\x05\x02")).err, "")
        self.assertEqual(self.control.frames("k3")[-1][:2], b"\x05\x02")

    def test_vendor_interfaces_and_unknown_paths_are_refused(self):
        self.plug("keyboard", "k1")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path="sim/k1/vendor", msg=b"\x01")).err,
                         "cant sent msg to vender")
        answer = self.stub.readMsg(pb.ReadMsg(device_path="sim/k1/vendor"))
        self.assertEqual((answer.err, answer.msg), ("cant read msg from vender", b""))
        for path in ("", "sim/k1/KBD", "sim/k1/kbd ", "nowhere"):
            self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path=path, msg=b"\x01")).err, "cant find path ")
            self.assertEqual(self.stub.readMsg(pb.ReadMsg(device_path=path)).err, "cant find path ")

    def test_vendor_start_pauses_keyboards_with_the_same_ids_until_stop(self):
        self.plug("keyboard", "k1")
        self.plug("keyboard", "k2", "vid=FFF2")
        vendor = self.watch("watchVender")
        time.sleep(0.2)

        self.control("report k1 05 0F 01 00")
        start = vendor.wait_for(lambda m: True)
        self.assertEqual(start.raw, b"\x05\x0f\x01\x00")
        self.service.wait_for_line(lambda l: l.startswith("VVVEEENNNDDDERRRR  1"))

        with ThreadPoolExecutor(2) as pool:
            paused = pool.submit(self.stub.sendMsg, pb.SendMsg(device_path="sim/k1/kbd", msg=b"\x05"))
            other = self.stub.sendMsg(pb.SendMsg(device_path="sim/k2/kbd", msg=b"\x05"))
            self.assertEqual(other.err, "")
            time.sleep(0.5)
            self.assertFalse(paused.done())
            self.control("report k1 05 0F 00 00")
            self.assertEqual(paused.result(timeout=5).err, "")
        self.assertEqual(vendor.wait_for(lambda m: m.raw == b"\x05\x0f\x00\x00").raw, b"\x05\x0f\x00\x00")


if __name__ == "__main__":
    unittest.main(verbosity=2)
