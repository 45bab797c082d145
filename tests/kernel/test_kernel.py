"""The service through the real kernel: simulated keyboards as USB devices (the USB/IP
keyboard server, attached to vhci-hcd), enumerated by Linux's USB and HID stack and udev,
opened by the service's production backends (hidapi on hidraw, the libudev monitor), and a
real gRPC client. Runs as root inside the kernel tests' virtual machine (see `vm`).

    test_kernel.py BUILD_DIR [unittest arguments]"""

import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Control, Service, StreamReader, load_stubs, wait_until  # noqa: E402

BUILD = sys.argv.pop(1)
pb, pb_grpc = load_stubs()
# Everything takes longer on an emulated processor: each wait is for a state, with room.
WAIT = 30


def padded(*values):
    return bytes(values) + bytes(64 - len(values))


def usb_interface(node):
    """The USB interface a hidraw node belongs to, in sysfs."""
    return os.path.realpath(f"/sys/class/hidraw/{os.path.basename(node)}/device/..")


def read(path):
    with open(path) as file:
        return file.read().strip()


def nodes_of(name):
    """The hidraw nodes the kernel made for simulated device `name` (its serial number),
    by USB interface number."""
    nodes = {}
    for node in glob.glob("/sys/class/hidraw/hidraw*"):
        try:
            interface = usb_interface(node)
            if read(os.path.join(interface, "..", "serial")) == name:
                nodes[int(read(os.path.join(interface, "bInterfaceNumber")), 16)] = "/dev/" + os.path.basename(node)
        except OSError:
            pass  # going away
    return nodes


def wait_nodes(name, count):
    """Its nodes, once the kernel made `count` of them."""
    return wait_until(lambda: (lambda nodes: nodes if len(nodes) == count else None)(nodes_of(name)),
                      f"{count} nodes of {name}")


def open_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def own_threads(pid):
    """The names of the process's own threads. gRPC's pools (event_engine, timer_manager, ...)
    grow and shrink with the machine's load, so they are left out."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            names.append(read(f"/proc/{pid}/task/{task}/comm"))
        except OSError:
            pass  # ended meanwhile
    return sorted(name for name in names if name.startswith("qv-"))


class KernelTest(unittest.TestCase):
    """One service and one keyboard server for every test: each test plugs devices of its
    own names and leaves none plugged."""

    @classmethod
    def setUpClass(cls):
        cls.server = Service(os.path.join(BUILD, "qv-usbip-keyboards"), ["--attach"])
        cls.server.wait_for_line(lambda l: l.startswith("control :: "), timeout=WAIT)
        cls.service = Service(os.path.join(BUILD, "qv-driver"))
        cls.service.wait_for_line(lambda l: l.startswith("addr :: "), timeout=WAIT)
        cls.control = Control(timeout=WAIT)
        cls.channel = cls.service.channel()
        cls.stub = pb_grpc.DriverGrpcStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.control.close()
        cls.service.stop()
        cls.server.stop()

    def setUp(self):
        self.plugged = []

    def tearDown(self):
        for name in self.plugged:
            self.control(f"unplug {name}")
        for name in self.plugged:
            wait_until(lambda: not nodes_of(name), f"{name}'s nodes gone")
        wait_until(lambda: not self.listed(), "an empty device list")
        for server in (self.server, self.service):
            self.assertIsNone(server.process.poll(), f"{server.process.args[0]} ended: {server.errors()[-20:]}")

    def plug(self, line):
        self.control(line)
        self.plugged.append(line.split()[1])

    def listed(self):
        """The device list as a new client gets it."""
        stream = self.stub.watchDevList(pb.Empty(), timeout=WAIT)
        try:
            return {device.path: device for device in next(stream).dev_list}
        finally:
            stream.cancel()

    def wait_listed(self, paths, what):
        """The device list once it holds exactly `paths` (and other tests' devices none)."""
        try:
            return wait_until(lambda: (lambda now: [now] if set(now) == set(paths) else None)(self.listed()), what)[0]
        except AssertionError as failure:
            raise AssertionError(f"{failure}; listed: {sorted(self.listed())}; the service said "
                                 f"{self.service.output()[-12:]} {self.service.errors()[-12:]}; the server said "
                                 f"{self.server.errors()[-12:]}") from None

    def send(self, path, frame, timeout=WAIT):
        return self.stub.sendMsg(pb.SendMsg(device_path=path, msg=frame), timeout=timeout).err

    def frames(self, name):
        return [bytes.fromhex(frame) for frame in self.control(f"frames {name}").split()]

    def test_a_keyboards_interfaces_are_listed_by_their_usb_interface_numbers(self):
        self.plug("keyboard k1")
        nodes = wait_nodes("k1", 2)
        listed = self.wait_listed(nodes.values(), "k1 listed")
        self.assertEqual((listed[nodes[0]].dev_type, listed[nodes[0]].id), (pb.PxrKeyboard, 0x12345678))
        self.assertEqual(listed[nodes[1]].dev_type, pb.PxrVender)
        self.assertEqual(self.send(nodes[0], b"\x05\x01"), "")
        self.assertEqual(self.frames("k1")[-1], padded(0x05, 0x01, 0, 0, 0, 0, 0, 0xF9))
        answer = self.stub.readMsg(pb.ReadMsg(device_path=nodes[0]), timeout=WAIT)
        self.assertEqual((answer.err, answer.msg), ("", padded(0x05, 0x01, 0, 0, 0, 0, 0, 0xF9)))

    def test_a_command_interface_on_interface_2_is_the_one_listed(self):
        # Interface 0 is a plain keyboard of the same ids: the table's row names interface 2.
        self.plug("keyboard k3 pid=0003 command=2")
        nodes = wait_nodes("k3", 3)
        listed = self.wait_listed([nodes[1], nodes[2]], "k3's interfaces 1 and 2 listed")
        self.assertEqual(listed[nodes[2]].dev_type, pb.PxrKeyboard)
        self.assertEqual(listed[nodes[1]].dev_type, pb.PxrVender)
        self.assertEqual(self.send(nodes[2], b"\x05\x02"), "")
        self.assertEqual(self.frames("k3")[-1][:2], b"\x05\x02")

    def test_a_boot_mode_keyboard_is_its_only_interface_and_takes_raw_reports(self):
        self.plug("boot b1")
        nodes = wait_nodes("b1", 1)
        self.assertEqual(list(nodes), [0])
        self.assertEqual(read(os.path.join(usb_interface(nodes[0]), "..", "bNumInterfaces")), "1")
        listed = self.wait_listed([nodes[0]], "b1 listed")
        self.assertEqual(listed[nodes[0]].dev_type, pb.PxrBoot)
        self.assertEqual(self.send(nodes[0], b"\x01\x02\x03"), "")
        self.assertEqual(self.frames("b1"), [padded(1, 2, 3, 0, 0, 0, 0, 0xF9)])

    def test_a_receivers_keyboard_is_reached_through_the_polling_handshake(self):
        self.plug("receiver r1 polls=2 vendor=0 battery=70")
        node = wait_nodes("r1", 1)[0]
        keyboard = wait_until(lambda: (lambda d: d if d and d.is_online else None)(self.listed().get(node)),
                              "r1's keyboard online")
        self.assertEqual((keyboard.is24, keyboard.battery, keyboard.id & 0xFFFFFFFF), (True, 70, 0x92345678))
        self.control("clear r1")
        self.assertEqual(self.stub.sendMsg(pb.SendMsg(device_path=node, msg=b"\x05\x01", check_sum_type=2),
                                           timeout=WAIT).err, "")
        frames = [f[0] for f in self.frames("r1")]
        command = frames.index(0x05)
        self.assertGreaterEqual(frames[:command].count(0xFB), 1)
        self.assertGreaterEqual(frames[command + 1:].count(0xFB), 1)
        self.control("clear r1")
        answer = self.stub.readMsg(pb.ReadMsg(device_path=node), timeout=WAIT)
        self.assertEqual((answer.err, answer.msg), ("", padded(0x05, 0x01)))
        self.assertEqual([f[0] for f in self.frames("r1")][-1], 0xFC)

    def test_unplugged_and_plugged_again_a_keyboard_comes_back_on_the_same_nodes(self):
        self.plug("keyboard k1")
        first = wait_nodes("k1", 2)
        self.wait_listed(first.values(), "k1 listed")
        self.control("unplug k1")
        self.plugged.remove("k1")
        self.wait_listed([], "k1 gone from the list")
        self.plug("keyboard k1 id=abcd")
        again = wait_nodes("k1", 2)
        self.assertEqual(again, first)
        listed = self.wait_listed(again.values(), "k1 listed again")
        self.assertEqual(listed[again[0]].id, 0xABCD)
        self.assertEqual(self.send(again[0], b"\x05\x07"), "")
        self.assertEqual([f[:2] for f in self.frames("k1")][-1], b"\x05\x07")

    def test_a_replug_within_the_debounce_leaves_the_new_plug_served(self):
        self.plug("keyboard k1")
        nodes = wait_nodes("k1", 2)
        self.wait_listed(nodes.values(), "k1 listed")
        for gap, ident in ((0, 0x50), (50, 0x51)):
            self.control(f"replug k1 gap={gap} id={ident:x}")

            def served():
                nodes = nodes_of("k1")
                keyboard = self.listed().get(nodes.get(0))
                return nodes if len(nodes) == 2 and keyboard and keyboard.id == ident else None
            nodes = wait_until(served, f"the plug after a {gap} ms gap listed")
            self.assertEqual(self.send(nodes[0], bytes([0x05, gap])), "")
            self.assertEqual(self.frames("k1")[-1][:2], bytes([0x05, gap]))
        self.wait_listed(nodes.values(), "both interfaces of the last plug listed")

    def test_vendor_reports_arrive_in_order(self):
        self.plug("keyboard k1")
        nodes = wait_nodes("k1", 2)
        self.wait_listed(nodes.values(), "k1 listed")
        reports = StreamReader(self.stub.watchVender(pb.Empty()))
        try:
            # Reports reach only a node the service holds open, and the host polls it from
            # its open on: one report, again, until it arrives, says both hold.
            wait_until(lambda: self.control("report k1 09 10 FF") is not None and reports.count(), "a first report")
            start = reports.count()
            for n in range(40):
                self.control(f"report k1 09 10 {n:02X}")
            reports.wait_for(lambda m: m.raw[:3] == bytes([0x09, 0x10, 39]), timeout=WAIT)
            received = [m.raw for m in reports.snapshot()[start:] if m.raw[2] != 0xFF]  # a late probe
            self.assertEqual([r[2] for r in received], list(range(40)))
        finally:
            reports.cancel()

    def test_a_keyboard_that_never_answers_times_out_in_the_kernel_while_another_works(self):
        self.plug("keyboard k1 vendor=0")
        self.plug("keyboard k2 vendor=0")
        k1 = wait_nodes("k1", 1)[0]
        k2 = wait_nodes("k2", 1)[0]
        self.wait_listed([k1, k2], "k1 and k2 listed")
        self.control("clear k1")
        self.control("clear k2")
        self.control("stall k1 600000")
        stalled = self.stub.sendMsg.future(pb.SendMsg(device_path=k1, msg=b"\x05\x01"), timeout=WAIT)
        wait_until(lambda: self.control("pending k1") == "1", "k1 holding the transfer")
        for n in range(10):
            self.assertEqual(self.send(k2, bytes([0x05, 0x03, n])), "")
        self.assertFalse(stalled.done(), "the transfer ended before the kernel's time-out")
        self.assertIn("Connection timed out", stalled.result().err)
        self.assertEqual(self.frames("k1"), [], "a transfer the kernel gave up on reached the keyboard")
        self.assertEqual(len(self.frames("k2")), 10)
        # Answering again, the keyboard is served again.
        self.control("stall k1 0")
        self.assertEqual(self.send(k1, b"\x05\x02"), "")
        self.assertEqual(self.frames("k1")[-1][:2], b"\x05\x02")

    def test_a_cable_pulled_during_a_transfer_ends_the_call_at_once(self):
        self.plug("keyboard k1 vendor=0")
        node = wait_nodes("k1", 1)[0]
        self.wait_listed([node], "k1 listed")
        self.control("stall k1 600000")
        stalled = self.stub.sendMsg.future(pb.SendMsg(device_path=node, msg=b"\x05\x01"), timeout=WAIT)
        wait_until(lambda: self.control("pending k1") == "1", "k1 holding the transfer")
        self.control("unplug k1")
        self.plugged.remove("k1")
        # The host controller fails the transfer with the device, before the kernel's time-out.
        self.assertEqual(stalled.result().err, "hidapi error: ioctl (SFEATURE): Protocol error")
        self.wait_listed([], "k1 gone from the list")

    def test_plug_cycles_leave_no_descriptor_or_thread_behind(self):
        pids = {"service": self.service.process.pid, "server": self.server.process.pid}
        self.wait_listed([], "an empty list")
        before = {name: (open_count(pid), own_threads(pid)) for name, pid in pids.items()}
        for cycle in range(4):
            self.plug(f"keyboard c{cycle}")
            nodes = wait_nodes(f"c{cycle}", 2)
            self.wait_listed(nodes.values(), "listed")
            self.assertEqual(self.send(nodes[0], b"\x05\x01"), "")
            self.control(f"unplug c{cycle}")
            self.plugged.remove(f"c{cycle}")
            self.wait_listed([], "gone from the list")
        for name, pid in pids.items():
            wait_until(lambda: (open_count(pid), own_threads(pid)) == before[name],
                       lambda: f"the {name}'s descriptors and threads back to {before[name]} "
                               f"(now {(open_count(pid), own_threads(pid))})")

    def test_a_keyboard_attached_and_detached_with_usbip_comes_and_goes(self):
        # A server that leaves attaching to usbip's own client, on ports of its own.
        server = Service(os.path.join(BUILD, "qv-usbip-keyboards"), ["--usbip-port=3241", "3816"])
        control = None
        try:
            server.wait_for_line(lambda l: l.startswith("control :: "), timeout=WAIT)
            control = Control(port=3816, timeout=WAIT)
            control("keyboard d1")

            def usbip(*arguments):
                return subprocess.run(["usbip", "--tcp-port", "3241", *arguments], capture_output=True, text=True,
                                      timeout=WAIT).stdout
            wait_until(lambda: "1-1: " in usbip("list", "-r", "127.0.0.1"), "d1 exported")
            usbip("attach", "-r", "127.0.0.1", "-b", "1-1")
            nodes = wait_nodes("d1", 2)
            self.wait_listed(nodes.values(), "d1 listed")
            # Detached, it goes, and is offered for the next import.
            ports = subprocess.run(["usbip", "port"], capture_output=True, text=True, timeout=WAIT).stdout
            port = None
            for line in ports.splitlines():  # "Port 00: <Port in Use> ...", then its lines
                port = re.match(r"Port (\d+):", line).group(1) if line.startswith("Port ") else port
                if ":3241/1-1" in line:
                    break
            usbip("detach", "-p", port)
            self.wait_listed([], "d1 gone after the detach")
            wait_until(lambda: "1-1: " in usbip("list", "-r", "127.0.0.1"), "d1 exported again")
        finally:
            if control:
                control.close()
            server.stop()

    def test_the_generated_udev_rule_tags_the_keyboards_nodes_only(self):
        self.plug("keyboard k1")
        self.plug("keyboard x1 vid=1234 pid=5678")  # in no row of the table
        nodes = wait_nodes("k1", 2)
        other = wait_nodes("x1", 2)
        subprocess.run(["udevadm", "settle"], check=True)

        def properties(node):
            out = subprocess.run(["udevadm", "info", "--query=property", f"--name={node}"], check=True,
                                 capture_output=True, text=True).stdout
            return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        for node in nodes.values():
            found = properties(node)
            self.assertIn(":uaccess:", found.get("TAGS", ""), node)
            self.assertIn(":systemd:", found.get("TAGS", ""), node)
            self.assertEqual(found.get("SYSTEMD_USER_WANTS"), "qv-driver.service", node)
        for node in other.values():
            self.assertNotIn("uaccess", properties(node).get("TAGS", ""), node)
        self.wait_listed(nodes.values(), "only k1 listed")


if __name__ == "__main__":
    unittest.main()
